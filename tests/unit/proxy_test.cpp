// The reverse proxy between two real servers of the HTTP layer: a front one
// whose handler proxies, and an upstream that reports what reached it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "proxy/proxy.hpp"
#include "tests/support/local_server.hpp"

namespace torvane::proxy {
namespace {

namespace asio = boost::asio;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Task;

using testsupport::LocalServer;
using testsupport::runOn;

// Answers with every field that reached it, one "Key: value" line each.
Task<void> reportFields(ResponseWriter& w, Request& r) {
  // The request line and Host come first, then each header field in the order the upstream
  // received it, so tests can look for exact lines or for the absence of a field name.
  std::string text = r.method + " " + r.requestUri + "\nHost: " + r.host + "\n";
  for (const auto& f : r.header.fields()) text += f.key + ": " + f.value + "\n";
  // Keep-Alive here lets the client side check that the proxy also drops hop-by-hop fields from
  // responses, while Server shows that ordinary fields pass.
  w.header().set("Server", "upstream");
  w.header().set("Keep-Alive", "timeout=5");
  co_await w.write(text);
}

// Builds a front handler that forwards every request to target. The optional extra director runs
// after the single-host one, so it can add or overwrite fields on the outgoing request.
Handler proxyTo(std::string target, std::function<void(Outgoing&)> extra = {}) {
  return [target, extra](ResponseWriter& w, Request& r) -> Task<void> {
    Director single = singleHostDirector(target);
    // The director lambda captures single by reference, which stays valid because reverseProxy is
    // awaited inside this coroutine frame.
    co_await reverseProxy(w, r, [&](Outgoing& out) {
      single(out);
      if (extra) extra(out);
    });
  };
}

// The client's Connection field names X-Real-IP and X-Secret as hop-by-hop. Only the client's
// copies may be struck, not the X-Real-Ip that the director sets afterwards.
TEST(ReverseProxy, ClientNamedHopByHopFieldsCannotStrikeTheDirectorsFields) {
  LocalServer upstream(reportFields);
  LocalServer front(proxyTo(upstream.url(), [](Outgoing& out) { out.header.set("X-Real-Ip", "10.9.8.7"); }));
  http::HttpClient client;
  asio::io_context loop;
  http::ClientRequest request;
  // The escaped path and query must arrive at the upstream byte for byte, as /p%20q?a=1.
  request.url = front.url("/p%20q?a=1");
  request.header.set("Host", "site.example");
  request.header.set("Connection", "X-Real-IP, X-Secret");
  request.header.set("X-Secret", "s");
  request.header.set("Keep-Alive", "300");
  request.header.set("Proxy-Authorization", "Basic eA==");
  request.header.set("X-Forwarded-For", "1.2.3.4");
  http::FetchResult answer = runOn(loop, client.fetch(request));
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, ::testing::StartsWith("GET /p%20q?a=1\nHost: site.example\n"));
  EXPECT_THAT(answer.body, ::testing::HasSubstr("X-Real-Ip: 10.9.8.7\n"));
  EXPECT_THAT(answer.body, ::testing::HasSubstr("X-Forwarded-For: 1.2.3.4, 127.0.0.1\n"));
  // Connection: X catches a Connection field that still lists the client's X-Real-IP or X-Secret
  // names.
  for (std::string gone : {"X-Secret", "Keep-Alive", "Proxy-Authorization", "Connection: X"}) {
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr(gone))) << gone;
  }
  EXPECT_THAT(answer.header.values("Server"), ::testing::Contains("upstream"));
  // The upstream's Keep-Alive response field is dropped on the way back, while its Server field
  // passes.
  EXPECT_FALSE(answer.header.has("Keep-Alive"));
}

TEST(ReverseProxy, FailuresGive502WithAnEmptyBodyOrAnAbortedAnswer) {
  LocalServer brokenBody([](ResponseWriter& w, Request&) -> Task<void> {
    // No declared length: only the missing last chunk tells that it broke off.
    co_await w.write(std::string(50000, 'x'));
    // Flushing before abort puts the head and the 50000 bytes on the wire. The front has therefore
    // relayed status 200 before the upstream breaks, and can no longer answer 502.
    co_await w.flush();
    w.abort();
  });
  struct Case {
    std::string target;
    bool headArrives;
  };
  // Port 1 on loopback has no listener. A ws target gets the same empty 502 as an http one.
  std::vector<Case> cases = {
      {"http://127.0.0.1:1", false},
      {"ws://127.0.0.1:1", false},
      {brokenBody.url(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    LocalServer front(proxyTo(c.target));
    http::HttpClient client;
    asio::io_context loop;
    http::ClientRequest request;
    request.url = front.url("/");
    http::FetchResult answer = runOn(loop, client.fetch(request));
    // Once the head has been relayed, the failure can only show as a broken body, which the client
    // reports as an error.
    if (c.headArrives) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.error) << "a cut body passed for a whole one";
    } else {
      // A failure before any head arrives gives a complete 502 answer with an empty body, so the
      // fetch itself succeeds.
      ASSERT_FALSE(answer.error) << answer.error.message();
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.body, "");
    }
  }
}

// ---- WebSocket pass-through ------------------------------------------------------

Request withFields(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // Uses add rather than set, so repeated keys become separate fields; the duplicate-field cases
  // below depend on this.
  Request r;
  for (const auto& [key, value] : fields) r.header.add(key, value);
  return r;
}

// Only the first Upgrade field and the first Connection field count. Either is enough: a first
// Upgrade equal to websocket in any case, or a first Connection whose comma list holds upgrade in
// any case. A second field naming either is ignored, and values are not trimmed, so " websocket"
// fails.
TEST(IsWebSocket, FirstUpgradeOrConnectionValueDecides) {
  struct Case {
    Request request;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({withFields({{"Upgrade", "websocket"}}), true});
  cases.push_back({withFields({{"Upgrade", "WebSocket"}, {"Connection", "close"}}), true});
  cases.push_back({withFields({{"Connection", "keep-alive, Upgrade"}}), true});
  cases.push_back({withFields({{"Connection", "UPGRADE"}, {"Upgrade", "h2c"}}), true});
  cases.push_back({withFields({}), false});
  cases.push_back({withFields({{"Upgrade", "websocket2"}}), false});
  cases.push_back({withFields({{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}), false});
  cases.push_back({withFields({{"Connection", "keep-alive"}, {"Connection", "Upgrade"}}), false});
  cases.push_back({withFields({{"Upgrade", " websocket"}, {"Connection", "close"}}), false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(isWebSocket(cases[i].request), cases[i].expected) << "case " << i;
  }
}

// Every blocking receive of RawClient gives up after this long, so a front that never answers
// fails a test instead of hanging it.
constexpr auto kSafetyNet = std::chrono::seconds(30);

// A blocking client connection that speaks raw bytes.
class RawClient {
 public:
  // The port is the text after the last colon of url, so url must end in the port with no path, as
  // the front server's url() does here. The host part is ignored, and loopback is used.
  explicit RawClient(const std::string& url) {
    std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kSafetyNet.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~RawClient() { close(); }
  // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
  // would end the test process.
  void send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Half-closes the socket: the peer reads end of stream, while this side can still receive.
  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
  // Setting fd_ to -1 makes a second call, such as the destructor's after an explicit close, do
  // nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `marker` has arrived (true) or the stream ended (false);
  // everything read so far is in received().
  bool readUntil(std::string_view marker) {
    // received_ is searched from the start on every pass, so a marker split across two reads is
    // still found.
    while (received_.find(marker) == std::string::npos) {
      if (!readMore()) return false;
    }
    return true;
  }
  // Reads until at least n bytes have arrived in all; false when the stream ended first.
  bool readAtLeast(std::size_t n) {
    while (received_.size() < n) {
      if (!readMore()) return false;
    }
    return true;
  }
  // Reads to the end of the stream; false when the server kept it open past the safety net.
  bool readToEnd() {
    // Returns true after an orderly end of stream or a receive error other than the timeout, such
    // as a reset.
    while (readMore()) {
    }
    return !timedOut_;
  }
  const std::string& received() const { return received_; }

 private:
  bool readMore() {
    char buf[16384];
    // errno is cleared first so that a value left over from an earlier call cannot pass for a
    // timeout.
    errno = 0;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // With SO_RCVTIMEO set, a receive that waited the full kSafetyNet fails with EAGAIN or
      // EWOULDBLOCK. Only that case counts as a timeout; 0 (the peer closed) and other errors do
      // not.
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string received_;
  bool timedOut_ = false;
};

// The text of a request as it reached an upstream: request line, Host,
// every field in arrival order, then the body.
Task<std::string> describe(Request& r) {
  // The report ends with a blank line, the \n\n marker that clients wait for. The body is read
  // until readBody gives an error or zero bytes, so a chunked body appears decoded.
  std::string text = r.method + " " + r.requestUri + "\nHost: " + r.host + "\n";
  for (const auto& f : r.header.fields()) text += f.key + ": " + f.value + "\n";
  std::string body;
  char buf[4096];
  for (;;) {
    http::BodyRead got = co_await r.readBody(buf);
    if (got.error || got.bytes == 0) break;
    body.append(buf, got.bytes);
  }
  co_return text + "body=" + body + "\n\n";
}

// An upstream that switches protocols, reports the handshake it got, then
// echoes what comes until the client ends; `sawEnd` tells that it did.
struct EchoUpstream {
  // Kept behind a pointer because handler() copies it into the server's lambda, so the test and
  // every running handler see the same flag.
  std::shared_ptr<std::atomic<bool>> sawEnd = std::make_shared<std::atomic<bool>>(false);
  std::string farewell;  // when set: sent right after the switch, then the upstream closes

  Handler handler() const {
    // farewell is copied when handler() is called, so it must be set before that call.
    return [sawEnd = sawEnd, farewell = farewell](ResponseWriter& w, Request& r) -> Task<void> {
      std::string report = co_await describe(r);
      // If the connection cannot be taken over, the handler returns without writing anything.
      http::HijackResult taken = co_await w.hijack();
      if (taken.error) co_return;
      http::HijackedConnection& c = *taken.connection;
      // The 101 head is written by hand on the raw connection, and the report follows as the first
      // stream bytes. The name sent here is Sec-WebSocket-Accept; the client later sees it as
      // Sec-Websocket-Accept.
      co_await c.writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: accepted\r\n\r\n" + report);
      if (!farewell.empty()) {
        co_await c.writeAll(farewell);
        c.close();
        co_return;
      }
      // Bytes that arrived behind the request head, such as the tests' early;, sit in buffered and
      // are echoed before any new read. A truthy result from writeAll is a failed write.
      if (!c.buffered.empty() && co_await c.writeAll(c.buffered)) co_return;
      char buf[4096];
      // The loop ends when the client, through the proxy, ends its side or a read or write fails;
      // only then is sawEnd set.
      for (;;) {
        http::BodyRead got = co_await c.readSome(buf);
        if (got.error || got.bytes == 0) break;
        if (co_await c.writeAll(std::string_view(buf, got.bytes))) break;
      }
      *sawEnd = true;
      c.close();
    };
  }
};

// keepHost chooses whether the upstream gets the client's Host or the target's authority.
Handler passThroughTo(std::string target, bool keepHost) {
  return [target, keepHost](ResponseWriter& w, Request& r) -> Task<void> {
    co_await proxyWebSocket(w, r, target, keepHost);
  };
}

// Connection lists X-Real-IP, yet the proxy must still send its own X-Real-Ip. The client's path
// and query must not reach the upstream.
const std::string kHandshake =
    "GET /client/path?cq=1 HTTP/1.1\r\nHost: site.example\r\nUpgrade: websocket\r\n"
    "Connection: keep-alive, Upgrade, X-Real-IP\r\nSec-WebSocket-Key: key==\r\nSec-WebSocket-Version: 13\r\n"
    "User-Agent: test-agent\r\n\r\n";

TEST(ProxyWebSocket, HandshakeGoesToTheTargetAndBytesFlowBothWays) {
  EchoUpstream echo;
  LocalServer upstream(echo.handler());
  struct Case {
    std::string target;
    bool keepHost;
    std::string requestLine;
    std::string host;
  };
  // host:port of the upstream, which the first case expects as Host because keepHost is false.
  const std::string authority = upstream.url().substr(std::string("http://").size());
  // The target's path and query replace the client's, a target with no path gives /, and an
  // upper-case scheme is accepted.
  std::vector<Case> cases = {
      {"ws://" + authority + "/t/p?tq=1", false, "GET /t/p?tq=1", authority},
      {upstream.url(), true, "GET /", "site.example"},
      {"HTTP://" + authority + "/only-path", true, "GET /only-path", "site.example"},
  };
  for (const Case& c : cases) {
    // The echo upstream and its flag serve all cases, so the flag is cleared before each one runs.
    SCOPED_TRACE(c.target);
    *echo.sawEnd = false;
    LocalServer front(passThroughTo(c.target, c.keepHost));
    RawClient client(front.url());
    // Bytes right behind the handshake, in the same packet, belong to the stream.
    client.send(kHandshake + "early;");
    // The \n\n that ends the upstream's report shows that the whole handshake answer has arrived.
    ASSERT_TRUE(client.readUntil("\n\n")) << client.received();
    const std::string& got = client.received();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\r\nSec-Websocket-Accept: accepted\r\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\r\n\r\n" + c.requestLine + "\nHost: " + c.host +
                                          "\nUser-Agent: test-agent\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\nX-Real-Ip: 127.0.0.1\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\nX-Forwarded-For: 127.0.0.1\n"));
    // Of the client's keep-alive, Upgrade, X-Real-IP list, only Upgrade reaches the upstream.
    EXPECT_THAT(got, ::testing::HasSubstr("\nConnection: Upgrade\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\nUpgrade: websocket\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("\nSec-Websocket-Key: key==\n"));
    EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("cq=1")));
    // The early bytes come back after the report, having passed through the proxy and the
    // upstream's echo of its buffered bytes.
    EXPECT_TRUE(client.readUntil("early;")) << got;
    client.send("ping;");
    EXPECT_TRUE(client.readUntil("ping;")) << client.received();
    // The client ends its side: the upstream sees the end, and the client's
    // connection closes right after.
    client.shutdownSending();
    // readToEnd returns true only when the front closes the connection within kSafetyNet.
    EXPECT_TRUE(client.readToEnd());
    // Polls up to 3000 times at 10 ms intervals, thirty seconds in all, for the upstream to report
    // the end.
    for (int i = 0; i < 3000 && !*echo.sawEnd; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*echo.sawEnd);
  }
}

// A pass-through waiting for bytes holds a small buffer per direction and
// takes a pool buffer for a burst: bursts that fit the small one, fill it
// exactly or run past it, and past the pool buffer too, all arrive whole and
// in order.
TEST(ProxyWebSocket, BurstsOfEverySizePassBothWaysWhole) {
  EchoUpstream echo;
  LocalServer upstream(echo.handler());
  LocalServer front(passThroughTo(upstream.url(), true));
  RawClient client(front.url());
  client.send(kHandshake);
  ASSERT_TRUE(client.readUntil("\n\n"));
  // Everything after this offset is the echo of the bursts.
  std::size_t seen = client.received().size();
  // Sizes sit one below, at and one above 512 and 32768, plus one burst far past both.
  const std::size_t sizes[] = {1, 511, 512, 513, 3, 1024, 32767, 32768, 32769, 5, 100000, 7};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string burst(size, ' ');
    // Each letter depends on both its position and the burst size, so a byte that is lost,
    // repeated or taken from another burst breaks the compare.
    for (std::size_t i = 0; i < size; ++i) burst[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    client.send(burst);
    // Each burst is awaited before the next one is sent; the size check that follows shows that
    // nothing beyond the burst came back.
    ASSERT_TRUE(client.readAtLeast(seen + size));
    EXPECT_EQ(client.received().size(), seen + size);
    EXPECT_TRUE(client.received().compare(seen, size, burst) == 0);
    seen += size;
  }
}

TEST(ProxyWebSocket, AnUpstreamThatClosesEndsTheClientsConnection) {
  EchoUpstream goodbye;
  // Set before handler() so the handler's copy sees it: the upstream sends bye; right after the
  // 101 and then closes.
  goodbye.farewell = "bye;";
  LocalServer upstream(goodbye.handler());
  LocalServer front(passThroughTo(upstream.url(), true));
  RawClient client(front.url());
  client.send(kHandshake);
  EXPECT_TRUE(client.readToEnd()) << "the connection stayed open after the upstream closed";
  // The report's blank line is followed directly by the farewell, with nothing after it.
  EXPECT_THAT(client.received(), ::testing::EndsWith("\n\nbye;"));
}

TEST(ProxyWebSocket, AClientThatVanishesEndsTheUpstreamsConnection) {
  EchoUpstream echo;
  LocalServer upstream(echo.handler());
  LocalServer front(passThroughTo(upstream.url(), true));
  {
    // The destructor at the end of this scope closes the socket once the echo came back, with no
    // half-close first.
    RawClient client(front.url());
    client.send(kHandshake + "x;");
    ASSERT_TRUE(client.readUntil("x;"));
  }  // closed without a word
  for (int i = 0; i < 3000 && !*echo.sawEnd; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*echo.sawEnd);
}

TEST(ProxyWebSocket, AnswersOtherThanSwitchingAreRelayedAndEndBothConnections) {
  // Answers 403 with its own report, so the relayed body shows what reached it.
  LocalServer refusing([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string report = co_await describe(r);
    w.header().set("X-Upstream", "yes");
    w.writeHeader(403);
    co_await w.write(report);
  });
  // The target path /refuse replaces the client's /x, and keepHost is false.
  LocalServer front(passThroughTo(refusing.url("/refuse"), false));
  RawClient client(front.url());
  // A handshake with a chunked body: it must reach the upstream with its length.
  client.send("POST /x HTTP/1.1\r\nHost: site.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  // The front must close after relaying the refusal, leaving the pipelined GET behind the body
  // unserved; readToEnd fails if the connection stays open.
  ASSERT_TRUE(client.readToEnd()) << client.received();
  const std::string& got = client.received();
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\r\nX-Upstream: yes\r\n"));
  // The relayed refusal carries Connection: close, matching the front closing after it.
  EXPECT_THAT(got, ::testing::HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("POST /refuse\n"));
  // The body reached the upstream with Content-Length 3 instead of Transfer-Encoding chunked.
  EXPECT_THAT(got, ::testing::HasSubstr("\nContent-Length: 3\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\nbody=abc\n"));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("Transfer-Encoding")));
  // Nothing after the refusal is served on either connection.
  EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "the pipelined request was served";
  // After a refusal the upstream connection is not kept for reuse, so the shared outgoing client
  // holds no idle connection.
  EXPECT_EQ(http::outgoingClient().idleConnections(), 0u);
}

TEST(ProxyWebSocket, AnUnreachableUpstreamGives502AndACloses) {
  // A port without a listener, a wss target to it, and an http target with no host all end the
  // same way.
  for (std::string target : {"ws://127.0.0.1:1/", "wss://127.0.0.1:1", "http://"}) {
    SCOPED_TRACE(target);
    LocalServer front(passThroughTo(target, true));
    RawClient client(front.url());
    client.send(kHandshake);
    ASSERT_TRUE(client.readToEnd());
    EXPECT_THAT(client.received(), ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_THAT(client.received(), ::testing::HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_THAT(client.received(), ::testing::HasSubstr("\r\nContent-Length: 0\r\n"));
  }
}


// Records an answer; like an HTTP/2 stream, it cannot hand over a connection.
class StreamWriter final : public ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // Only the first status sticks, as with a head that has already been sent.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // A write with no status set first fixes 200, then collects the body.
  Task<Error> write(std::string_view data) override {
    writeHeader(200);
    body += data;
    co_return Error();
  }
  Task<Error> flush() override { co_return Error(); }
  int status() const override { return status_; }
  bool headSent() const override { return status_ != 0; }
  bool discardUnsent() override { return false; }
  void abort() override {}
  std::string body;

 private:
  http::Header header_;
  int status_ = 0;
};

// The request claims HTTP/2.0 and the writer has no connection to hand over, so proxyWebSocket
// must answer 500 with a plain-text body.
TEST(ProxyWebSocket, AnHttp2RequestGets500ForItCannotBeHandedOver) {
  EchoUpstream echo;
  LocalServer upstream(echo.handler());
  Request r = withFields({{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  r.proto = "HTTP/2.0";
  r.method = "GET";
  r.host = "site.example";
  StreamWriter w;
  asio::io_context loop;
  // runOn drives the coroutine on loop until it finishes, so the writer holds the full answer
  // afterwards.
  runOn(loop, proxyWebSocket(w, r, upstream.url(), true));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "Webserver doesn't support hijacking\n");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace torvane::proxy
