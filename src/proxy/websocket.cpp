// WebSocket pass-through: the client's handshake goes to the upstream in
// HTTP/1.1 form; a 101 answer turns both connections into one byte stream
// copied both ways, any other answer reaches the client as an ordinary
// response and ends both connections.
#include <boost/url/parse.hpp>

#include "blocker/blocker.hpp"
#include "proxy/handshake.hpp"
#include "proxy/proxy.hpp"
#include "proxy/relay.hpp"

namespace torvane::proxy {

using http::Header;
using http::Request;
using http::ResponseWriter;
using http::Task;

namespace detail {

std::optional<HandshakeTarget> parseHandshakeTarget(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // wss:// is dialled over TLS like https://, every other scheme in plain TCP.
  std::string scheme = toLower(parsed->scheme());
  bool tls = scheme == "https" || scheme == "wss";
  std::string authority(parsed->encoded_authority());
  HandshakeTarget t;
  t.host = parsed->encoded_host_and_port();
  std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (tls ? "443" : "80");
  t.address = std::string(parsed->encoded_host()) + ":" + port;
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  t.url = (tls ? "https://" : "http://") + authority + path;
  if (parsed->has_query() && !parsed->encoded_query().empty()) t.url += "?" + std::string(parsed->encoded_query());
  return t;
}

Header handshakeFields(const Request& r, std::string_view host) {
  Header out;
  out.set("Host", host);
  if (r.header.has("User-Agent")) out.set("User-Agent", r.header.get("User-Agent"));
  for (const Header::Field& f : r.header.fields()) {
    if (equalsIgnoreCase(f.key, "Host") || equalsIgnoreCase(f.key, "User-Agent") ||
        equalsIgnoreCase(f.key, "Content-Length") || equalsIgnoreCase(f.key, "Transfer-Encoding")) {
      continue;
    }
    out.add(f.key, f.value);
  }
  keepOnlyUpgradeInConnection(out);
  std::string client = fieldSafe(blocker::extractClientIP(r));
  out.set("X-Real-IP", client);
  if (r.header.get("X-Forwarded-For").empty()) out.set("X-Forwarded-For", client);
  return out;
}

}  // namespace detail

namespace {

using detail::HandshakeTarget;

// The longest handshake body taken; a WebSocket handshake has none, but any
// upgrade request may carry one, and it is held whole to be sent with its length.
constexpr std::size_t kHandshakeBodyLimit = 1 << 20;
// An upstream that takes the handshake but never answers is given up after this.
constexpr std::chrono::seconds kAnswerHeadTimeout{60};

enum class BodyOutcome { Read, TooLarge, Failed };

Task<BodyOutcome> readHandshakeBody(Request& r, std::string& body) {
  std::vector<char> piece(16384);
  for (;;) {
    http::BodyRead got = co_await r.readBody(piece);
    if (got.error) co_return got.error.message() == http::kBodyTooLarge ? BodyOutcome::TooLarge : BodyOutcome::Failed;
    if (got.bytes == 0) co_return BodyOutcome::Read;
    if (body.size() + got.bytes > kHandshakeBodyLimit) co_return BodyOutcome::TooLarge;
    body.append(piece.data(), got.bytes);
  }
}

// The log line for a handshake that got no answer, by how far it went.
void logHandshakeFailure(const HandshakeTarget& target, const Error& failure) {
  std::string_view text = failure.message();
  if (text.starts_with("write ")) {
    logf("[WS] Error writing handshake to backend: %v", failure);
  } else if (text.starts_with("read ") || text.starts_with("malformed ") || text.starts_with("net/http: server response")) {
    logf("[WS] Error reading handshake answer from backend (%s): %v", target.address, failure);
  } else {
    logf("[WS] Backend connect error (%s): %v", target.address, failure);
  }
}

// An answer that ends the client's connection after it.
Task<void> replyAndClose(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Connection", "close");
  if (text.empty()) {
    w.writeHeader(status);  // an empty body, with its length, once the handler returns
  } else {
    co_await http::replyError(w, status, text);
  }
}

// The upstream's 101 head as it will reach the client.
std::string switchingHead(const http::ClientResponse& upstream) {
  std::string head = "HTTP/1.1 101 " + (upstream.reason.empty() ? std::string("Switching Protocols") : upstream.reason) + "\r\n";
  for (const Header::Field& f : upstream.header.fields()) head.append(f.key).append(": ").append(f.value).append("\r\n");
  head.append("\r\n");
  return head;
}

// Takes the client's connection over and copies both ways until one side ends.
Task<void> passThrough(ResponseWriter& w, http::ClientResponse& upstream) {
  http::HijackResult taken = co_await w.hijack();
  if (taken.error) {
    logf("[WS] Hijack error: %v", taken.error);
    upstream.cancel();
    w.abort();
    co_return;
  }
  http::HijackedConnection& client = *taken.connection;
  Error failure = co_await client.writeAll(switchingHead(upstream));
  if (failure) {
    upstream.cancel();
    client.close();
  } else {
    failure = co_await detail::copyBothWays(client, upstream);
  }
  if (failure) logf("[WS] Connection closed with error: %v", failure);
}

}  // namespace

bool isWebSocket(const Request& r) {
  return toLower(r.header.get("Upgrade")) == "websocket" ||
         toLower(r.header.get("Connection")).find("upgrade") != std::string::npos;
}

Task<void> proxyWebSocket(ResponseWriter& w, Request& r, std::string_view targetUrl, bool keepHost) {
  logf("[WS] Hijacking connection for WebSocket: %s -> %s", r.host, targetUrl);
  // Only an HTTP/1.x connection can be handed over; an HTTP/2 stream cannot.
  if (!r.proto.starts_with("HTTP/1.")) {
    logLine("[WS] Error: ResponseWriter does not support hijacking");
    co_await http::replyError(w, 500, "Webserver doesn't support hijacking");
    co_return;
  }
  std::optional<HandshakeTarget> target = detail::parseHandshakeTarget(targetUrl);
  if (!target) {
    logf("[WS] Backend connect error (%s): %v", targetUrl, Error("invalid target URL"));
    co_await replyAndClose(w, 502, "");
    co_return;
  }
  std::string body;
  switch (co_await readHandshakeBody(r, body)) {
    case BodyOutcome::Read: break;
    case BodyOutcome::TooLarge:
      co_await replyAndClose(w, 413, "Request Entity Too Large");
      co_return;
    case BodyOutcome::Failed:
      w.abort();
      co_return;
  }

  http::ClientRequest handshake;
  handshake.method = r.method;
  handshake.url = target->url;
  handshake.header = detail::handshakeFields(r, keepHost ? std::string_view(r.host) : std::string_view(target->host));
  handshake.body = std::move(body);
  handshake.headerTimeout = kAnswerHeadTimeout;
  http::ClientResult sent = co_await http::outgoingClient().send(std::move(handshake));
  if (sent.error) {
    logHandshakeFailure(*target, sent.error);
    co_await replyAndClose(w, 502, "");
    co_return;
  }
  http::ClientResponse& upstream = *sent.response;
  // A client that goes away while the answer is relayed ends the upstream exchange too.
  auto live = std::make_shared<http::ClientResponse*>(&upstream);
  r.cancellation().onCancel([weak = std::weak_ptr(live)] {
    if (auto p = weak.lock(); p && *p) (*p)->cancel();
  });

  if (upstream.status == 101) {
    // From here the copy closes both connections itself when either side ends.
    *live = nullptr;
    co_await passThrough(w, upstream);
  } else {
    // Without the switch there is nothing to pass through: the answer goes
    // back as it is, and neither connection carries anything after it.
    logf("[WS] Backend did not switch protocols (%s): status %d", target->address, upstream.status);
    removeHopByHop(upstream.header);
    for (const Header::Field& f : upstream.header.fields()) w.header().add(f.key, f.value);
    w.header().set("Connection", "close");
    co_await detail::relayAnswer(w, upstream);
    upstream.cancel();
  }
  *live = nullptr;
  co_await upstream.close();
}

}  // namespace torvane::proxy
