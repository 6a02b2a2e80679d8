// Private to the proxies: where a WebSocket handshake goes and what it
// carries. Both take outside input: the target comes from a site's rule
// (captures of the request path included), the fields from the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::proxy::detail {

struct HandshakeTarget {
  std::string url;      // "http://" or "https://" with the target's authority, path and query
  std::string address;  // "host:port" dialled, for log lines
  std::string host;     // host and port as written in the target, for the Host line
};

// wss:// and https:// are dialled over TLS, every other scheme in plain TCP;
// nothing for a text that is no URL.
std::optional<HandshakeTarget> parseHandshakeTarget(std::string_view text);

// The handshake's fields: as the client sent them, the "User-Agent" first,
// with the client's address in "X-Real-IP" (and in "X-Forwarded-For" unless
// the client named one). The fields that the client's "Connection" names
// stay behind, and "Connection" itself only asks for the upgrade, so that
// the next hop cannot be told to drop a field this server sets. Framing
// fields are left to the outgoing client.
http::Header handshakeFields(const http::Request& r, std::string_view host);

}  // namespace torvane::proxy::detail
