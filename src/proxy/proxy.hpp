// Forwarding requests to other servers: the reverse proxy with a director
// that rewrites the outgoing copy of a request, and the WebSocket pass-through.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::proxy {

// The outgoing copy of a request, as a director sees and changes it.
struct Outgoing {
  std::string method;
  std::string scheme;     // "http" or "https"; anything else fails with 502
  std::string authority;  // upstream "host[:port]"
  std::string rawPath;    // encoded path, as it goes on the wire
  std::string rawQuery;   // without "?"
  std::string host;       // the "Host" header sent
  http::Header header;
};

using Director = std::function<void(Outgoing&)>;

// The hop-by-hop fields that never pass a proxy.
bool isHopByHop(std::string_view key);
// Removes the hop-by-hop fields and those the "Connection" header names.
void removeHopByHop(http::Header& header);

// Forwards the request: the hop-by-hop fields of the copy (and those its
// "Connection" names) are removed before the director runs, so a client
// cannot strike out what the director sets; an upgrade request keeps
// "Connection: Upgrade" and its "Upgrade". The peer's address is appended to
// "X-Forwarded-For". Status, fields (less hop-by-hop ones) and body come back
// through buffers of the shared pool; answers of unknown length and event
// streams are flushed as they arrive; a 101 answer is copied both ways over
// the taken-over connection. An unreachable upstream or an unreadable answer
// gives 502 with an empty body and the line "http: proxy error: %v"; a body
// that breaks off is aborted towards the client.
http::Task<void> reverseProxy(http::ResponseWriter& w, http::Request& r, const Director& director);

// The director of a single upstream ("http://127.0.0.1:4053"): scheme and
// authority replaced, path, query and Host as received.
Director singleHostDirector(std::string_view targetUrl);

// Whether a request asks for a protocol switch and is passed through rather
// than proxied: the first "Upgrade" value is "websocket", or the first
// "Connection" value contains "upgrade" (both ignoring case).
bool isWebSocket(const http::Request& r);

// Passes an upgrade request through to targetUrl ("ws://", "http://" dialled
// in plain TCP; "wss://", "https://" over TLS verified for the host): the
// handshake goes out in HTTP/1.1 form with the target's path and query, the
// client's Host when keepHost (else the target's), the client's address in
// "X-Real-IP" (and "X-Forwarded-For" unless the client sent one), and any body
// with its length. A 101 answer hands the client's connection over (with the
// bytes it already sent) and copies both ways until either side ends; any
// other answer is relayed as it is. Either way both connections close at the
// end. An upstream that cannot be reached gives 502; an HTTP/2 request, which
// cannot be handed over, 500 "Webserver doesn't support hijacking". Reads the
// request's body; the caller does not use the request afterwards.
http::Task<void> proxyWebSocket(http::ResponseWriter& w, http::Request& r, std::string_view targetUrl, bool keepHost);

}  // namespace torvane::proxy
