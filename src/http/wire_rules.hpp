// Private to the HTTP layer: the checks every protocol applies to what comes
// in and goes out, kept in one place so HTTP/1.1 and HTTP/2 cannot drift apart.
#pragma once

#include <cstring>
#include <string_view>

namespace torvane::http::detail {

inline bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

inline bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A host header as browsers and the standard library accept it.
inline bool validHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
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

}  // namespace torvane::http::detail
