// Address blocker: which address a request comes from, and whether that
// address may be served.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::blocker {

// The client address of a request. remoteAddr is the connection's peer as
// "ip:port" (an IPv6 host in brackets); the two header values are the first
// "X-Forwarded-For" and "X-Real-IP" values, empty when absent. The headers are
// believed only when the peer is a trusted proxy (loopback or a private
// prefix, tested as plain text). Empty only when remoteAddr has no valid
// host:port form. Pure apart from the log line about a spoofed internal
// address; safe to call from any thread.
std::string extractClientIP(std::string_view remoteAddr, std::string_view xForwardedFor,
                            std::string_view xRealIp);

// The same for a request: its peer and its first forwarding header values.
std::string extractClientIP(const http::Request& r);

}  // namespace torvane::blocker
