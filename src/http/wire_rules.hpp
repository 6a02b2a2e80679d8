// Private to the HTTP layer: the checks every protocol applies to what comes
// in and goes out, kept in one place so HTTP/1.1 and HTTP/2 cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "http/http.hpp"

namespace torvane::http::detail {

// What each header field costs against the header limit beyond its name and
// value: the bookkeeping of a stored field, as HTTP/2 counts it.
inline constexpr std::size_t kFieldOverhead = 32;

// Bodies up to this size wait for the handler's end so that they can go out
// with a Content-Length, in one write.
inline constexpr std::size_t kUnsentBodyLimit = 16 * 1024;

// The body bytes a declared length still allows once `sent` have gone out;
// no bound when nothing was declared (-1).
inline std::uint64_t roomUnderDeclared(std::int64_t declared, std::uint64_t sent) {
  if (declared < 0) return UINT64_MAX;
  auto length = static_cast<std::uint64_t>(declared);
  return sent >= length ? 0 : length - sent;
}

// Letters, digits and "!#$%&'*+-.^_`|~", looked up in a table: every field
// name of every answer is checked against it.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

inline bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

inline bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The bytes a host header may hold, as browsers and the standard library
// accept them: printable ASCII but for "\"<>\\^`{|}", looked up in a table,
// since every request's host is checked.
inline constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) table[c] = true;
  for (char c : std::string_view("\"<>\\^`{|}")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

inline bool validHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    if (!kHostChars[c]) return false;
  }
  return true;
}

inline bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

inline bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A Content-Length value: decimal digits only, of a length that fits a signed
// 64-bit count. A sign, a space, an empty text or 2^63 and more are no length.
std::optional<std::int64_t> parseContentLength(std::string_view text);

// The length a handler declared for its answer, read as its head goes out:
// -1 when none. Values that are not a length, or several that differ, are
// removed, so the answer never goes out with a second framing beside them.
std::int64_t takeDeclaredLength(Header& header);

// Fills rawPath, rawQuery and path from a target in origin form ("/a%20b?q")
// or the "*" of OPTIONS: the reason of a 400 answer when it is unusable,
// empty text otherwise.
std::string takeRequestTarget(Request& r, std::string_view target);

}  // namespace torvane::http::detail
