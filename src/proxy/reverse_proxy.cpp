// The reverse proxy: one outgoing exchange per request through the server's
// HTTP client, the answer copied back through the shared copy buffers.
#include <boost/url/parse.hpp>

#include "proxy/proxy.hpp"
#include "proxy/relay.hpp"

namespace torvane::proxy {

using http::Header;
using http::Request;
using http::ResponseWriter;
using http::Task;

namespace {

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection",    "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};

// An upstream that takes the request but never answers is given up after
// this: sooner than the listeners' write time-out (30 s on port 80) cuts the
// client's connection, so that the client learns of it as a 502.
constexpr std::chrono::seconds kAnswerHeadTimeout{25};

// The protocol a request asks to switch to, or empty.
std::string upgradeType(const Header& header) {
  bool asks = false;
  detail::forEachToken(header, "Connection", [&](std::string_view token) { asks = asks || equalsIgnoreCase(token, "upgrade"); });
  return asks ? std::string(header.get("Upgrade")) : std::string();
}

std::string peerAddress(std::string_view remoteAddr) {
  std::string host, port;
  if (!http::splitHostPort(remoteAddr, host, port)) return {};
  return host;
}

// The incoming request's body as the client's upload source.
class IncomingBody final : public http::BodySource {
 public:
  explicit IncomingBody(Request& r) : r_(r) {}
  Task<http::BodyRead> read(std::span<char> into) override { return r_.readBody(into); }

 private:
  Request& r_;
};

Task<void> answerProxyError(ResponseWriter& w, const Error& error) {
  logf("http: proxy error: %v", error);
  if (w.discardUnsent()) {
    w.writeHeader(502);
    co_await w.flush();
  } else {
    w.abort();
  }
}

Task<void> switchProtocols(ResponseWriter& w, http::ClientResponse& upstream) {
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const Header::Field& f : w.header().fields()) head.append(f.key).append(": ").append(f.value).append("\r\n");
  head.append("\r\n");
  http::HijackResult taken = co_await w.hijack();
  if (taken.error) {
    co_await answerProxyError(w, Error("can't switch protocols using non-Hijacker ResponseWriter"));
    co_return;
  }
  if (Error e = co_await taken.connection->writeAll(head)) {
    taken.connection->close();
    co_return;
  }
  if (Error failure = co_await detail::copyBothWays(*taken.connection, upstream)) {
    logf("httputil: ReverseProxy copy error: %v", failure);
  }
}

}  // namespace

bool isHopByHop(std::string_view key) {
  for (std::string_view h : kHopByHop) {
    if (equalsIgnoreCase(h, key)) return true;
  }
  return false;
}

void removeHopByHop(Header& header) {
  std::vector<std::string> named;
  detail::forEachToken(header, "Connection", [&](std::string_view token) { named.emplace_back(token); });
  for (const std::string& key : named) header.del(key);
  for (std::string_view key : kHopByHop) header.del(key);
}

Director singleHostDirector(std::string_view targetUrl) {
  std::string scheme = "http", authority;
  if (auto parsed = boost::urls::parse_absolute_uri(targetUrl)) {
    scheme = toLower(parsed->scheme());
    authority = parsed->encoded_authority();
  }
  return [scheme, authority](Outgoing& out) {
    out.scheme = scheme;
    out.authority = authority;
  };
}

Task<void> reverseProxy(ResponseWriter& w, Request& r, const Director& director) {
  Outgoing out;
  out.method = r.method;
  out.rawPath = r.rawPath.empty() ? "/" : r.rawPath;
  out.rawQuery = r.rawQuery;
  out.host = r.host;
  out.header = r.header;
  out.header.del("Host");
  const std::string upgrade = upgradeType(r.header);
  // The client's hop-by-hop fields go before the director sets the
  // server's own, so that "Connection: X-Real-IP" cannot remove them.
  removeHopByHop(out.header);
  director(out);
  if (!upgrade.empty()) {
    out.header.set("Connection", "Upgrade");
    out.header.set("Upgrade", upgrade);
  }
  if (std::string peer = peerAddress(r.remoteAddr); !peer.empty()) {
    std::string forwarded;
    for (std::string_view prior : out.header.values("X-Forwarded-For")) {
      forwarded.append(prior).append(", ");
    }
    out.header.set("X-Forwarded-For", forwarded + peer);
  }

  http::ClientRequest request;
  request.method = out.method;
  request.url = out.scheme + "://" + out.authority + out.rawPath + (out.rawQuery.empty() ? "" : "?" + out.rawQuery);
  request.header = std::move(out.header);
  request.header.set("Host", out.host);
  request.headerTimeout = kAnswerHeadTimeout;
  IncomingBody body(r);
  if (r.contentLength != 0) {
    request.bodySource = &body;
    request.contentLength = r.contentLength;
  }

  http::ClientResult sent = co_await http::outgoingClient().send(std::move(request));
  if (sent.error) {
    co_await answerProxyError(w, sent.error);
    co_return;
  }
  http::ClientResponse& upstream = *sent.response;
  // A client that goes away ends the upstream exchange too.
  auto live = std::make_shared<http::ClientResponse*>(&upstream);
  r.cancellation().onCancel([weak = std::weak_ptr(live)] {
    if (auto p = weak.lock(); p && *p) (*p)->cancel();
  });

  removeHopByHop(upstream.header);
  for (const Header::Field& f : upstream.header.fields()) w.header().add(f.key, f.value);
  if (upstream.status == 101) {
    if (!upgrade.empty()) w.header().set("Connection", "Upgrade"), w.header().set("Upgrade", upgrade);
    co_await switchProtocols(w, upstream);
  } else {
    co_await detail::relayAnswer(w, upstream);
  }
  *live = nullptr;
  co_await upstream.close();
}

}  // namespace torvane::proxy
