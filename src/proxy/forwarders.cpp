// The forwarders: which upstream a request goes to, and what the outgoing
// copy carries there. Each runs the reverse proxy with a director of its own.
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "blocker/blocker.hpp"
#include "proxy/proxy.hpp"
#include "proxy/relay.hpp"
#include "store/store.hpp"

namespace torvane::proxy {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kTunnelGateway = "http://127.0.0.1:4053";

// The panel and the tunnel route get no hop-by-hop field of the client's,
// an upgrade's "Connection" and "Upgrade" included (a WebSocket handshake
// reaches them as a plain request), and none of the fields the client's
// "Connection" names either.
void strikeHopByHop(Request& r) { removeHopByHop(r.header); }

// Whether the panel has marked the host in the bucket; a row with an empty
// value, a failed read and an unopened database leave it unmarked.
bool isRouted(std::string_view bucket, std::string_view host) {
  std::shared_ptr<store::Database> db = store::mainDb();
  if (!db) return false;
  store::StoredValue row = store::sqlGet(*db, bucket, toLower(host));
  return !row.error && !row.value.empty();
}

// What tells the tunnel gateway where a request goes. Set by the directors
// on the outgoing copy, after the client's hop-by-hop fields are gone, so
// that "Connection: X-Tunnel-Host" cannot strike them; each replaces what the
// client sent.
struct TunnelFields {
  std::string host;
  std::string path;  // the decoded URL path
  std::int64_t port = 0;

  TunnelFields(std::string_view tunnelHost, const Request& r, std::int64_t tunnelPort = 0)
      : host(detail::fieldSafe(tunnelHost)), path(detail::fieldSafe(r.path)), port(tunnelPort) {}

  void setOn(http::Header& header) const {
    header.set("X-Tunnel-Host", host);
    if (port > 0) header.set("X-Tunnel-Port", std::to_string(port));
    header.set("X-Tunnel-Path", path);
  }
};

// Passes a WebSocket handshake through to the tunnel gateway with the
// tunnel's fields, the client's Host kept.
Task<void> passToGateway(ResponseWriter& w, Request& r, const TunnelFields& fields) {
  // The client's Connection list goes now, before the fields are set, so
  // that it cannot strike them from the handshake.
  detail::keepOnlyUpgradeInConnection(r.header);
  fields.setOn(r.header);
  co_await proxyWebSocket(w, r, kTunnelGateway, true);
}

Task<void> forwardToGateway(ResponseWriter& w, Request& r, const TunnelFields& fields,
                            const std::function<void(Outgoing&)>& more = {}) {
  Director toGateway = singleHostDirector(kTunnelGateway);
  co_await reverseProxy(w, r, [&](Outgoing& out) {
    toGateway(out);
    fields.setOn(out.header);
    if (more) more(out);
  });
}

// The client as an upstream application learns of it: its address, the
// forwarding chain when the client brought none, and the scheme it used.
void setClientFields(Outgoing& out, const Request& r, const std::string& clientIp) {
  out.header.set("X-Real-Ip", detail::fieldSafe(clientIp));
  if (r.header.get("X-Forwarded-For").empty()) out.header.set("X-Forwarded-For", detail::fieldSafe(clientIp));
  out.header.set("X-Forwarded-Proto", r.tls ? "https" : "http");
}

// The encoded form of a decoded path.
std::string encodePath(std::string_view path) { return boost::urls::encode(path, boost::urls::pchars + '/'); }

// The path a "proxy" domain's upstream is asked for: the request's own when
// the upstream has none, else the two joined as a clean path. The decoded
// paths are joined, so that "%2e%2e" and ".." reach the upstream alike.
std::string domainUpstreamPath(boost::urls::url_view upstream, const Request& r) {
  std::string base = upstream.path();
  if (base.empty() || base == "/") return r.rawPath.empty() ? "/" : r.rawPath;
  return encodePath(joinPath({base, r.path}));
}

}  // namespace

Task<void> proxyToPanel(ResponseWriter& w, Request& r, std::string_view port) {
  strikeHopByHop(r);
  co_await reverseProxy(w, r, singleHostDirector("http://localhost:" + std::string(port)));
}

Task<bool> handleTunnelProxy(ResponseWriter& w, Request& r, std::string_view host) {
  if (!isRouted("Tunnels", host)) co_return false;
  if (isWebSocket(r)) {
    co_await passToGateway(w, r, TunnelFields(host, r));
    co_return true;
  }
  strikeHopByHop(r);
  logf("[TUNNEL] Forwarding request for %s to tunnel gateway on 4053", host);
  co_await forwardToGateway(w, r, TunnelFields(host, r));
  co_return true;
}

Task<bool> handleOProxyRoute(ResponseWriter& w, Request& r, std::string_view host) {
  if (!isRouted("Proxies", host)) co_return false;
  logf("[PROXY] Forwarding request for %s to proxy gateway on 4053", host);
  co_await forwardToGateway(w, r, TunnelFields(host, r));
  co_return true;
}

Task<bool> handleTunnelProxyDomain(ResponseWriter& w, Request& r, std::string_view host, std::string_view tunnelTarget,
                                   std::string_view appPath, std::string_view owner, std::int64_t port) {
  TunnelFields fields(tunnelTarget, r, port);
  if (isWebSocket(r)) {
    // The app path and the owner are for the gateway's web requests only.
    co_await passToGateway(w, r, fields);
    co_return true;
  }
  logf("[TUNNEL-PROXY] Forwarding %s via tunnel %s (Path: %s)", host, tunnelTarget, appPath);
  // The gateway may send the pair back; only a registered pair is believed then.
  const std::string app = detail::fieldSafe(appPath), site = detail::fieldSafe(owner);
  co_await forwardToGateway(w, r, fields, [&](Outgoing& out) {
    out.header.set("X-Torvane-AppPath", app);
    out.header.set("X-Torvane-Owner", site);
  });
  co_return true;
}

Task<bool> proxyToDomainUpstream(ResponseWriter& w, Request& r, std::string_view appPath) {
  std::string text;
  if (appPath.starts_with("http://") || appPath.starts_with("https://")) {
    text = appPath;
  } else if (appPath.starts_with(':')) {
    text = "http://127.0.0.1" + std::string(appPath);
  } else {
    text = "http://" + std::string(appPath);
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return false;
  const std::string scheme = toLower(parsed->scheme());
  const std::string authority(parsed->encoded_authority());
  const std::string path = domainUpstreamPath(*parsed, r);
  if (isWebSocket(r)) {
    // The handshake takes the upstream's own query, not the client's.
    std::string url = scheme + "://" + authority + path;
    if (parsed->has_query()) url += "?" + std::string(parsed->encoded_query());
    co_await proxyWebSocket(w, r, url, true);
    co_return true;
  }
  const std::string clientIp = blocker::extractClientIP(r);
  co_await reverseProxy(w, r, [&](Outgoing& out) {
    out.scheme = scheme;
    out.authority = authority;
    out.rawPath = path;
    setClientFields(out, r, clientIp);
  });
  co_return true;
}

bool isUpstreamAliasTarget(std::string_view target) {
  return target.starts_with("http://") || target.starts_with("https://") || target.starts_with("ws://") ||
         target.starts_with("wss://") || target.starts_with(':');
}

Task<bool> proxyToAliasUpstream(ResponseWriter& w, Request& r, std::string_view prefix, std::string_view target,
                                std::string_view rest) {
  std::string text(target);
  if (text.starts_with(':')) text.insert(0, "http://127.0.0.1");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return false;
  const std::string base = parsed->path();
  const std::string path = encodePath(base.empty() || base == "/" ? std::string(rest) : joinPath({base, rest}));
  const std::string scheme = toLower(parsed->scheme());
  const std::string authority(parsed->encoded_authority());
  std::string url = std::string(parsed->scheme()) + "://" + authority + path;
  if (parsed->has_query()) url += "?" + std::string(parsed->encoded_query());
  if (isWebSocket(r)) {
    co_await proxyWebSocket(w, r, url, true);
    co_return true;
  }
  logf("[PROXY] Alias %s -> %s", prefix, url);
  const std::string clientIp = blocker::extractClientIP(r);
  co_await reverseProxy(w, r, [&](Outgoing& out) {
    out.scheme = scheme;  // "ws" and "wss" fail there with 502: WebSocket requests took the other way
    out.authority = authority;
    out.rawPath = path;
    setClientFields(out, r, clientIp);
  });
  co_return true;
}

}  // namespace torvane::proxy
