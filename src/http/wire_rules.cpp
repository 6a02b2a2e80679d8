// The framing rules shared by HTTP/1.1 and HTTP/2.
#include "http/wire_rules.hpp"

#include <limits>

namespace torvane::http::detail {

std::optional<std::int64_t> parseContentLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Integer division makes this the exact test for value * 10 + digit exceeding kMax.
    // "9223372036854775807" passes, but "9223372036854775808" fails at its last digit, where (kMax
    // - 8) / 10 is one below value. Leading zeros are accepted, so "007" is 7.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t takeDeclaredLength(Header& header) {
  std::optional<std::string_view> first;
  bool several = false, differ = false;
  for (const Header::Field& f : header.fields()) {
    if (f.known != Header::Known::contentLength) continue;
    if (!first) {
      first = f.value;
      continue;
    }
    several = true;
    // Values are compared as text, so "5" and "05" differ and the length is dropped.
    differ = differ || f.value != *first;
  }
  if (!first) return -1;
  std::optional<std::int64_t> length = differ ? std::nullopt : parseContentLength(*first);
  if (!length) {
    header.del("Content-Length");
    return -1;
  }
  // Repeated equal values are passed to set with the parsed number, so two fields of "05" go to
  // set as "5".
  if (several) header.set("Content-Length", std::to_string(*length));
  return *length;
}

std::string takeRequestTarget(Request& r, std::string_view target) {
  if (target == "*" && r.method == "OPTIONS") {
    r.path = "*";
    r.rawPath = "*";
    return {};
  }
  if (target.empty() || target.front() != '/') return "400 Bad Request: malformed request target";
  std::size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  // The split is at the first "?". rawQuery is assigned only when one is present. rawPath and
  // rawQuery keep the undecoded text, and only path is decoded.
  if (q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
  if (!decodePath(r.rawPath, r.path)) return "400 Bad Request: malformed URL escape";
  // C++ file calls would stop at NUL, and CR/LF would reach headers and logs.
  if (hasControlCharacter(r.path)) return "400 Bad Request: control character in path";
  return {};
}

}  // namespace torvane::http::detail
