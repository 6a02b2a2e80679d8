// The WebSocket handshake a rule's target and a client's fields make: any
// target either fails or gives an http(s) URL that parses again and a Host
// and address without control characters; the fields keep no framing field,
// nothing the client's "Connection" named, and at most "Connection: Upgrade".
// Input: the first line is the target; each further line "Name: value" is a
// field of the client's request (as the request parser would hand it over:
// no line breaks inside).
#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/handshake.hpp"

using namespace torvane;

namespace {

bool hasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find('\n');
  std::string_view targetText = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

  http::Request r;
  r.remoteAddr = "203.0.113.7:5000";
  r.host = "client.example";
  while (!input.empty()) {
    end = input.find('\n');
    std::string_view line = input.substr(0, end);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.find('\r') == std::string_view::npos &&
        line.find('\0') == std::string_view::npos) {
      r.header.add(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  std::optional<proxy::detail::HandshakeTarget> target = proxy::detail::parseHandshakeTarget(targetText);
  std::string host = "client.example";
  if (target) {
    auto again = boost::urls::parse_absolute_uri(target->url);
    if (!again) std::abort();
    std::string scheme(again->scheme());
    if (scheme != "http" && scheme != "https") std::abort();
    if (hasControl(target->url) || hasControl(target->host) || hasControl(target->address)) std::abort();
    host = target->host;
  }

  http::Header fields = proxy::detail::handshakeFields(r, host);
  if (fields.get("Host") != host || fields.values("Host").size() != 1) std::abort();
  if (fields.has("Content-Length") || fields.has("Transfer-Encoding")) std::abort();
  std::string_view connection = fields.get("Connection");
  if (fields.values("Connection").size() > 1 || (!connection.empty() && connection != "Upgrade")) std::abort();
  if (fields.values("X-Real-Ip").size() != 1 || hasControl(fields.get("X-Real-Ip"))) std::abort();
  for (std::string_view value : r.header.values("Connection")) {
    for (std::size_t at = 0; at <= value.size();) {
      std::size_t comma = value.find(',', at);
      std::string_view token = trimSpace(value.substr(at, comma == std::string_view::npos ? value.npos : comma - at));
      if (!token.empty() && !equalsIgnoreCase(token, "upgrade") && !equalsIgnoreCase(token, "Host") &&
          !equalsIgnoreCase(token, "X-Real-Ip") && !equalsIgnoreCase(token, "X-Forwarded-For") &&
          !equalsIgnoreCase(token, "Connection") && !equalsIgnoreCase(token, "Upgrade") && fields.has(token)) {
        std::abort();
      }
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  }
  return 0;
}
