// Forwarding requests to other servers: the reverse proxy with a director
// that rewrites the outgoing copy of a request, the WebSocket pass-through,
// and the forwarders built on both (the panel, the tunnel gateway's routes
// and domains, upstreams named by a "proxy" domain or by an alias).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// ---- forwarders ------------------------------------------------------------------

// The panel on the loopback port given: the hop-by-hop fields (and with them
// a WebSocket handshake's "Upgrade") are struck from the request first.
http::Task<void> proxyToPanel(http::ResponseWriter& w, http::Request& r, std::string_view port);

// A host with no domain record that the panel marked in "Tunnels" or
// "Proxies" (looked up in lower case, on every request) goes to the tunnel
// gateway with "X-Tunnel-Host" and "X-Tunnel-Path"; false when the host is
// not routed there. `host` is the request's Host up to its first ":".
http::Task<bool> handleTunnelProxy(http::ResponseWriter& w, http::Request& r, std::string_view host);
http::Task<bool> handleOProxyRoute(http::ResponseWriter& w, http::Request& r, std::string_view host);

// A "tunnel_proxy" / "web_tunnel_proxy" domain: to the tunnel gateway with
// the tunnel's target and port (none sent when 0 or less), the URL path, and
// the site's app path and owner. Always answers.
http::Task<bool> handleTunnelProxyDomain(http::ResponseWriter& w, http::Request& r, std::string_view host,
                                         std::string_view tunnelTarget, std::string_view appPath,
                                         std::string_view owner, std::int64_t port);

// A "proxy" domain: its AppPath names the upstream, an "http://" or
// "https://" URL as written, ":3000" on the loopback, anything else after
// "http://". The upstream's path is joined with the request's; the request's
// query and Host go along, with "X-Real-IP", "X-Forwarded-For" (when the
// client sent none) and "X-Forwarded-Proto" naming the client. False, with
// nothing answered, when the AppPath forms no URL.
http::Task<bool> proxyToDomainUpstream(http::ResponseWriter& w, http::Request& r, std::string_view appPath);

// An alias whose target is an upstream ("http://", "https://", "ws://",
// "wss://" or ":port"): `rest`, the path after the alias `prefix`, goes into
// the target's path; query, Host and client fields as for a "proxy" domain.
// False, with nothing answered, when the target forms no URL.
bool isUpstreamAliasTarget(std::string_view target);
http::Task<bool> proxyToAliasUpstream(http::ResponseWriter& w, http::Request& r, std::string_view prefix,
                                      std::string_view target, std::string_view rest);

}  // namespace torvane::proxy
