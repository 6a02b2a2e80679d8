// The HTTP/1.1 layer driven over real loopback sockets: a server engine on a
// thread of its own, raw blocking clients (plain and TLS) on the test thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/read_buffer.hpp"
#include "tests/support/local_server.hpp"

namespace torvane::http {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A wait that only keeps a broken server from hanging the test run.
constexpr auto kSafetyNet = std::chrono::seconds(30);

using testsupport::freePort;

// An engine with one loop serving one listener on a free loopback port.
class TestServer {
 public:
  TestServer(Handler handler, ListenerConfig config = {}) {
    config.name = ":test";
    config.loopbackOnly = true;
    for (int attempt = 0; attempt < 5; ++attempt) {
      config.port = freePort();
      error_ = listen(engine_, config, handler, [](Error) {});
      if (!error_) break;
    }
    port_ = config.port;
    thread_ = std::thread([this] { engine_.run(); });
  }
  ~TestServer() {
    engine_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const Error& error() const { return error_; }

 private:
  Engine engine_{1};
  Error error_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// ---- clients -------------------------------------------------------------------

struct Response {
  int status = 0;
  std::string head;  // status line and fields, with the empty line
  std::string body;
  bool chunked = false;
  bool complete = false;  // the framing ended as announced (length reached, last chunk seen)

  std::string header(std::string_view name) const {
    std::string needle = "\r\n" + toLower(name) + ": ";
    std::string lower = toLower(head);
    std::size_t at = lower.find(needle);
    if (at == std::string::npos) return {};
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
  bool has(std::string_view name) const { return toLower(head).find("\r\n" + toLower(name) + ":") != std::string::npos; }
};

// A blocking client connection; plain unless a TLS session is attached.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kSafetyNet.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Runs a TLS handshake on the connection; false when it failed.
  bool startTls(SSL_CTX* ctx, const char* serverName) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (serverName) SSL_set_tlsext_host_name(ssl_, serverName);
    return SSL_connect(ssl_) == 1;
  }
  SSL* ssl() const { return ssl_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdownSending() { ::shutdown(fd_, SHUT_WR); }

  // Reads more bytes into the pending text; false at the end of the stream,
  // or when nothing came within the safety net (timedOut() tells which).
  bool readMore() {
    char buf[16384];
    errno = 0;
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // The receive time-out shows as EAGAIN, beneath TLS as well.
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool timedOut() const { return timedOut_; }
  // Everything until the server closes; a server that neither closes nor
  // sends within the safety net fails the test instead of passing for a close.
  std::string readAll() {
    while (readMore()) {
    }
    if (timedOut_) ADD_FAILURE() << "the server kept the connection open";
    return std::exchange(pending_, std::string());
  }
  bool readExactly(std::size_t n) {
    while (pending_.size() < n) {
      if (!readMore()) return false;
    }
    return true;
  }
  bool readLine(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }
  // True when the server ended the connection; false when it was still open
  // at the end of the safety net.
  bool closedByServer() {
    while (readMore()) {
    }
    return !timedOut_;
  }

  Response readResponse(bool bodyless = false) {
    Response r;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return r;
    }
    r.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::sscanf(r.head.c_str(), "HTTP/1.%*d %d", &r.status);
    if (bodyless || r.status < 200 || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (equalsIgnoreCase(r.header("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      std::string line;
      while (readLine(line)) {
        std::size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          r.complete = readLine(line) && line.empty();
          return r;
        }
        if (!readExactly(size + 2)) return r;
        r.body += pending_.substr(0, size);
        pending_.erase(0, size + 2);
      }
      return r;
    }
    if (r.has("Content-Length")) {
      std::size_t length = std::stoul(r.header("Content-Length"));
      r.complete = readExactly(length);
      r.body = pending_.substr(0, std::min(length, pending_.size()));
      pending_.erase(0, r.body.size());
      return r;
    }
    r.body = readAll();
    r.complete = true;
    return r;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool timedOut_ = false;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test.example\r\n" + std::string(extra) + "\r\n";
}

Task<std::string> readWholeBody(Request& r, Error& failure) {
  std::string body;
  char buf[4096];
  for (;;) {
    BodyRead got = co_await r.readBody(buf);
    if (got.error) {
      failure = got.error;
      co_return body;
    }
    if (got.bytes == 0) co_return body;
    body.append(buf, got.bytes);
  }
}

// ---- header fields --------------------------------------------------------------

// Fields removed or cleared are kept for their room and handed out again:
// whatever came before, the header holds exactly what was added since, in
// order, with canonical keys; a value taken from a live field of the same
// header is copied whole; a copy holds the same fields.
TEST(Header, HoldsExactlyWhatWasAddedSinceTheLastClear) {
  Header h;
  const std::string longValue(200, 'v');
  h.add("x-first", longValue);
  h.add("Accept", "a");
  h.add("x-third", "3");
  h.del("ACCEPT");
  auto texts = [](const Header& header) {
    std::string out;
    for (const Header::Field& f : header.fields()) out += f.key + "=" + f.value + ";";
    return out;
  };
  EXPECT_EQ(texts(h), "X-First=" + longValue + ";X-Third=3;");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    h.clear();
    EXPECT_TRUE(h.fields().empty());
    h.add("content-type", "text/plain");
    h.set("x-copy", h.get("Content-Type"));
    h.add("x-multi", "1");
    h.add("X-MULTI", "2");
    h.set("content-type", "text/html; charset=utf-8");
    EXPECT_EQ(texts(h), "X-Copy=text/plain;X-Multi=1;X-Multi=2;Content-Type=text/html; charset=utf-8;");
    EXPECT_THAT(h.values("x-multi"), ::testing::ElementsAre("1", "2"));
    Header copy = h;
    EXPECT_EQ(texts(copy), texts(h));
    copy.clear();
    copy.add("Only", "one");
    EXPECT_EQ(texts(copy), "Only=one;");
  }
}

// A header reused for the next exchange hands out its earlier fields for
// the new keys, known or not, in whatever order and case they now come, and
// after a deletion moved fields about: each key reads as added, in order.
TEST(Header, ReusedFieldsTakeTheNewKeys) {
  struct Round {
    std::vector<std::string> keys;  // added in this order, the value being the index
    std::string deleted;            // then deleted, when not empty
    std::string expected;
  } rounds[] = {
      {{"server", "x-one", "Content-Type", "ETAG"}, "", "Server=0;X-One=1;Content-Type=2;Etag=3;"},
      {{"CONTENT-TYPE", "Server", "x-two", "etag"}, "", "Content-Type=0;Server=1;X-Two=2;Etag=3;"},
      {{"x-three", "date", "content-type", "content-length", "Server"}, "Date", "X-Three=0;Content-Type=2;Content-Length=3;Server=4;"},
      {{"Content-Length", "content-type", "X-Three", "date", "DATE"}, "", "Content-Length=0;Content-Type=1;X-Three=2;Date=3;Date=4;"},
      {{"Date", "Server"}, "", "Date=0;Server=1;"},
  };
  Header h;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.expected);
    h.clear();
    for (std::size_t i = 0; i < round.keys.size(); ++i) h.add(round.keys[i], std::to_string(i));
    if (!round.deleted.empty()) h.del(round.deleted);
    std::string texts;
    for (const Header::Field& f : h.fields()) {
      texts += f.key + "=" + f.value + ";";
      EXPECT_EQ(Header::lowerCaseKey(f.known), f.known == Header::Known::none ? "" : toLower(f.key));
    }
    EXPECT_EQ(texts, round.expected);
  }
}

// Each word of a key starts large and goes on small, whatever case it came
// in; anything that is not an ASCII letter stays as it is.
TEST(Header, KeysTakeTheirCanonicalCase) {
  struct Case {
    std::string key, canonical;
  } cases[] = {
      {"x-real-ip", "X-Real-Ip"},
      {"CONTENT-SECURITY-POLICY-REPORT-ONLY", "Content-Security-Policy-Report-Only"},
      {"-x--y-", "-X--Y-"},
      {"x1-2y", "X1-2y"},
      {"aZ@[`{-z~", "Az@[`{-Z~"},
      {"@ABCXYZ[`abcxyz{-@ABCXYZ[`abcxyz{", "@abcxyz[`abcxyz{-@abcxyz[`abcxyz{"},
      {"\xc3\x89T\xc3\x89-\xc3\xa9T\xc3\xa9-Dx", "\xc3\x89t\xc3\x89-\xc3\xa9t\xc3\xa9-Dx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Header::canonicalKey(c.key), c.canonical) << c.key;
    Header h;
    h.add(c.key, "v");
    EXPECT_EQ(h.fields().front().key, c.canonical) << c.key;
  }
}

// The keys most heads carry are recognised in any case, and nothing else is:
// not a key that only looks like one at a glance (same length, same first
// and last letters), nor one whose bytes differ from it by case alone where
// the key has no letter. Recognised keys still take their canonical case.
TEST(Header, RecognisesCommonKeysInAnyCaseAndNothingElse) {
  struct Case {
    std::string key, lower;  // lower: the recognised key, or empty
    bool connectionSpecific = false;
  } cases[] = {
      {"content-type", "content-type"},
      {"CoNtEnT-tYpE", "content-type"},
      {"X-XSS-PROTECTION", "x-xss-protection"},
      {"strict-transport-security", "strict-transport-security"},
      {"dATE", "date"},
      {"Etag", "etag"},
      {"connection", "connection", true},
      {"KEEP-ALIVE", "keep-alive", true},
      {"Proxy-Connection", "proxy-connection", true},
      {"transfer-ENCODING", "transfer-encoding", true},
      {"upgradE", "upgrade", true},
      {"Contest-Type", ""},
      {"content_type", ""},
      {"content\rtype", ""},
      {"content-typ", ""},
      {"content-types", ""},
      {"dat\xc5", ""},
      {"x-real-ip\x80", ""},
      {"Upgrades", ""},
      {"x-custom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Header h;
    h.add(c.key, "v");
    const Header::Field& f = h.fields().front();
    EXPECT_EQ(f.key, Header::canonicalKey(c.key));
    EXPECT_EQ(Header::lowerCaseKey(f.known), c.lower);
    EXPECT_EQ(Header::connectionSpecific(f.known), c.connectionSpecific);
    // Look-ups by the key in other cases find it, and only it.
    h.add("Content-Type", "t");
    bool isContentType = c.lower == "content-type";
    std::vector<std::string_view> expected{"v"};
    if (isContentType) expected.push_back("t");
    EXPECT_EQ(h.values(Header::canonicalKey(c.key)), expected);
    EXPECT_EQ(h.get(c.key), "v");
    EXPECT_TRUE(h.has(c.key));
    h.del(c.key);
    EXPECT_FALSE(h.has(c.key));
    EXPECT_EQ(h.fields().size(), isContentType ? 0u : 1u);
  }
}

// A request built for the next exchange takes over the cancellation of a
// finished one, emptied, when nothing else holds it; one that a holder still
// watches is left to it whole, cancelled or not, and the request gets its own.
TEST(Request, TakesOverACancellationOnlyWhenNothingElseHoldsIt) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    int oldCallbacks = 0;
    auto previous = std::make_shared<Cancellation>();
    previous->onCancel([&] { ++oldCallbacks; });
    std::shared_ptr<Cancellation> holder = held ? previous : nullptr;
    Cancellation* before = previous.get();
    Request next(std::move(previous));
    EXPECT_EQ(&next.cancellation() == before, !held);
    EXPECT_FALSE(next.cancellation().cancelled());
    next.cancellation().cancel();
    EXPECT_EQ(oldCallbacks, 0);
    if (held) {
      EXPECT_FALSE(holder->cancelled());
      holder->cancel();
      EXPECT_EQ(oldCallbacks, 1);
    }
  }
  Request fresh(nullptr);
  EXPECT_FALSE(fresh.cancellation().cancelled());
}

// ---- dates ----------------------------------------------------------------------

// The date every answer carries, and a file's Last-Modified, against the C
// library's own formatting over centuries of seconds.
TEST(HttpDate, MatchesTheCLibraryForEverySecondTried) {
  auto reference = [](std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
  };
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  for (std::int64_t s = -62167219200; s < 253402300800 + 86400 * 400; s += 86400 * 7 + 3671) {
    ASSERT_EQ(formatHttpDate(s), reference(s)) << s;
  }
}

// ---- answers ---------------------------------------------------------------------

TEST(Http1, SmallBodyGetsImplicitOkSniffedTypeLengthAndDate) {
  struct Case {
    std::string body, type;
  } cases[] = {
      {"<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"just some text", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\x0D\x0A\x1A\x0A\0\0\0\x0DIHDR", 16), "image/png"},
  };
  std::string body;
  TestServer server([&body](ResponseWriter& w, Request&) -> Task<void> { co_await w.write(body); });
  ASSERT_FALSE(server.error());
  for (const Case& c : cases) {
    body = c.body;
    Client client(server.port());
    client.send(get("/"));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.header("Date").size(), 29u) << r.head;
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Http1, LargeOrFlushedBodyIsStreamedChunkedOrUntilCloseForHttp10) {
  struct Case {
    std::string path, proto;
    bool chunked, closes;
  } cases[] = {
      {"/large", "HTTP/1.1", true, false},
      {"/flushed", "HTTP/1.1", true, false},
      {"/large", "HTTP/1.0", false, true},
  };
  const std::string piece(10000, 'x');
  TestServer server([&piece](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/flushed") {
      co_await w.write("a");
      co_await w.flush();
      co_await w.write("b");
      co_return;
    }
    for (int i = 0; i < 3; ++i) co_await w.write(piece);
  });
  for (const Case& c : cases) {
    Client client(server.port());
    client.send("GET " + c.path + " " + c.proto + "\r\nHost: test.example\r\n\r\n");
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chunked, c.chunked) << r.head;
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, c.path == "/flushed" ? "ab" : piece + piece + piece);
    if (c.closes) {
      EXPECT_EQ(r.header("Connection"), "close");
    } else {
      client.send(get("/flushed"));
      EXPECT_EQ(client.readResponse().body, "ab");
    }
  }
}

TEST(Http1, HeadAndBodylessStatusesNeverCarryBodyBytes) {
  struct Case {
    std::string method;
    int status;
    std::size_t written;
  } cases[] = {
      {"HEAD", 200, 5},    {"HEAD", 200, 40000}, {"GET", 204, 5},    {"GET", 204, 40000},
      {"GET", 304, 5},     {"GET", 304, 40000},  {"HEAD", 404, 0},
  };
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/next") {
      co_await w.write("next");
      co_return;
    }
    w.writeHeader(std::stoi(r.rawQuery.substr(0, 3)));
    std::size_t size = std::stoul(r.rawQuery.substr(4));
    co_await w.write(std::string(size / 2, 'b'));
    co_await w.write(std::string(size - size / 2, 'b'));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + std::to_string(c.written));
    Client client(server.port());
    // A second request in the same write: whatever follows the first head
    // on the wire must be the second answer.
    client.send(c.method + " /?" + std::to_string(c.status) + "-" + std::to_string(c.written) +
                " HTTP/1.1\r\nHost: test.example\r\n\r\n" + get("/next", "Connection: close\r\n"));
    std::string wire = client.readAll();
    std::size_t firstEnd = wire.find("\r\n\r\n");
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_THAT(wire.substr(firstEnd + 4), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 " + std::to_string(c.status)));
    EXPECT_THAT(wire, testing::EndsWith("\r\n\r\nnext"));
    std::string head = wire.substr(0, firstEnd + 2);
    if (c.method == "HEAD" && c.written > 0) {
      EXPECT_THAT(head, HasSubstr("Content-Length: " + std::to_string(c.written)));
    }
    if (c.status == 204) {
      EXPECT_THAT(head, Not(HasSubstr("Content-Length")));
    }
    EXPECT_THAT(head, Not(HasSubstr("Transfer-Encoding")));
  }
}

// The status line carries the status's reason, however long, or names the
// status when it has none; every answer carries one date in the usual form.
TEST(Http1, StatusLineAndDate) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {203, "HTTP/1.1 203 Non-Authoritative Information\r\n"},
      {511, "HTTP/1.1 511 Network Authentication Required\r\n"},
      {299, "HTTP/1.1 299 status code 299\r\n"},
      {599, "HTTP/1.1 599 status code 599\r\n"},
  };
  const Case* current = nullptr;
  TestServer server([&current](ResponseWriter& w, Request&) -> Task<void> {
    w.writeHeader(current->status);
    co_await w.write("ok");
  });
  const std::regex date("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  for (const Case& c : cases) {
    current = &c;
    Client client(server.port());
    client.send(get("/"));
    Response r = client.readResponse();
    EXPECT_THAT(r.head, StartsWith(c.line));
    EXPECT_TRUE(std::regex_search(r.head, date)) << r.head;
    EXPECT_EQ(r.head.find("Date:"), r.head.rfind("Date:"));
  }
}

TEST(Http1, HeaderValuesNeverCarryLineBreaksOrNul) {
  struct Case {
    std::string key, value, sent;
  } cases[] = {
      {"X-Split", "a\r\nInjected: 1", "X-Split: a  Injected: 1\r\n"},
      {"X-Nul", std::string("b\0c", 3), "X-Nul: b c\r\n"},
      {"X-Lf", "c\nSet-Cookie: x=1", "X-Lf: c Set-Cookie: x=1\r\n"},
      {"Location", "/next\r\n\r\n<html>", "Location: /next    <html>\r\n"},
      // Past the first eight bytes, after bytes above 127, and in the last few.
      {"X-Late", "caf\xc3\xa9 caf\xc3\xa9\rInjected: 1", "X-Late: caf\xc3\xa9 caf\xc3\xa9 Injected: 1\r\n"},
      {"X-Tail", "0123456789abcdef\n", "X-Tail: 0123456789abcdef \r\n"},
      {"X-Eight", "abcdefg\r", "X-Eight: abcdefg \r\n"},
      {"X-Nine", "abcdefgh\n", "X-Nine: abcdefgh \r\n"},
      {"Content-Type", "text/plain\r\nInjected: 1", "Content-Type: text/plain  Injected: 1\r\n"},
  };
  const Case* current = nullptr;
  TestServer server([&current](ResponseWriter& w, Request&) -> Task<void> {
    w.header().set(current->key, current->value);
    w.header().set("Bad Key\r\nX", "v");
    co_await w.write("ok");
  });
  for (const Case& c : cases) {
    current = &c;
    Client client(server.port());
    client.send(get("/"));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.head, HasSubstr(c.sent));
    EXPECT_THAT(r.head, Not(HasSubstr("\r\nInjected")));
    EXPECT_THAT(r.head, Not(HasSubstr("\r\nSet-Cookie")));
    EXPECT_THAT(r.head, Not(HasSubstr("Bad Key")));
    EXPECT_EQ(r.head.find('\0'), std::string::npos);
    EXPECT_EQ(r.body, "ok");
  }
}

// The fields that frame an answer are the connection's own: a handler's
// "Connection" decides only whether the connection closes, its
// "Transfer-Encoding" never reaches the wire, and its "Date" and
// "Content-Type" are sent as they are, once, whatever case the handler
// wrote them in.
TEST(Http1, FramingFieldsOfTheHandlerAreTakenOverOnce) {
  struct Case {
    std::string key, value;
    std::string field, sent;  // the field on the wire and its one value there; empty: none
    bool closes;
  } cases[] = {
      {"connection", "close", "Connection", "close", true},
      {"CONNECTION", "keep-alive", "Connection", "", false},
      {"transfer-encoding", "chunked", "Transfer-Encoding", "", false},
      {"date", "Mon, 01 Jan 2001 00:00:00 GMT", "Date", "Mon, 01 Jan 2001 00:00:00 GMT", false},
      {"content-TYPE", "x/y", "Content-Type", "x/y", false},
  };
  const Case* current = nullptr;
  TestServer server([&current](ResponseWriter& w, Request&) -> Task<void> {
    w.header().add(current->key, current->value);
    co_await w.write("ok");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    current = &c;
    Client client(server.port());
    client.send(get("/"));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_FALSE(r.chunked);
    EXPECT_EQ(r.header("Content-Length"), "2");
    std::string lowerHead = toLower(r.head);
    std::string needle = "\r\n" + toLower(c.field) + ":";
    std::size_t first = lowerHead.find(needle);
    if (c.sent.empty()) {
      EXPECT_EQ(first, std::string::npos) << r.head;
    } else {
      EXPECT_EQ(r.header(c.field), c.sent) << r.head;
      EXPECT_EQ(lowerHead.find(needle, first + 1), std::string::npos) << "sent twice: " << r.head;
    }
    if (c.closes) {
      EXPECT_EQ(client.readAll(), "");
    } else {
      client.send(get("/"));
      EXPECT_EQ(client.readResponse().body, "ok");
    }
  }
}

TEST(Http1, DeclaredContentLengthIsNeverExceeded) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    w.header().set("Content-Length", "4");
    std::string body = r.path == "/small" ? std::string("abcdefgh") : std::string(40000, 'z');
    co_await w.write(body);
  });
  for (std::string path : {"/small", "/large"}) {
    Client client(server.port());
    client.send(get(path) + get("/small"));
    Response first = client.readResponse();
    Response second = client.readResponse();
    EXPECT_EQ(first.body, path == "/small" ? "abcd" : "zzzz");
    EXPECT_EQ(second.status, 200) << "the bytes after the declared length were taken for an answer";
    EXPECT_EQ(second.body, "abcd");
  }
}

// A declared length that is not a length (or two that differ) is dropped:
// the answer goes out with exactly one framing, which the client can follow.
TEST(Http1, DeclaredLengthsThatAreNoLengthAreDroppedNotSentBesideChunks) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    for (std::string_view value : r.header.values("X-Declare")) w.header().add("Content-Length", value);
    std::string body = r.path == "/small" ? std::string("abcdefgh") : std::string(40000, 'z');
    co_await w.write(body);
  });
  struct Case {
    std::vector<std::string> declared;
    std::string expectLength;  // for the small body; empty: none declared
  } cases[] = {
      {{"9999999999999999999"}, ""},   // above 2^63: read as a negative count before
      {{"9223372036854775808"}, ""},   // 2^63 exactly
      {{"18446744073709551616"}, ""},  // 2^64: wraps to 0 in 64 bits
      {{"-1"}, ""},
      {{"+8"}, ""},
      {{"8 9"}, ""},
      {{""}, ""},
      {{"8", "9"}, ""},
      {{"8", "8"}, "8"},
      {{"0008"}, "0008"},
  };
  for (const Case& c : cases) {
    for (std::string path : {"/small", "/large"}) {
      std::string extra;
      for (const std::string& v : c.declared) extra += "X-Declare: " + v + "\r\n";
      SCOPED_TRACE(path + " " + extra);
      Client client(server.port());
      client.send(get(path, extra) + get("/small"));
      Response first = client.readResponse();
      EXPECT_EQ(first.status, 200);
      EXPECT_TRUE(first.complete);
      std::string lower = toLower(first.head);
      std::size_t lengths = 0;
      for (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos;
           at = lower.find("\r\ncontent-length:", at + 1)) {
        ++lengths;
      }
      EXPECT_LE(lengths, 1u);
      EXPECT_FALSE(first.has("Content-Length") && first.chunked) << first.head;
      if (path == "/small") {
        EXPECT_EQ(first.body, "abcdefgh");
        if (!c.expectLength.empty()) {
          EXPECT_EQ(first.header("Content-Length"), c.expectLength);
        }
      } else if (c.expectLength.empty()) {
        EXPECT_TRUE(first.chunked);
        EXPECT_EQ(first.body, std::string(40000, 'z'));
      }
      EXPECT_EQ(client.readResponse().body, "abcdefgh") << "the connection lost its framing";
    }
  }
}

// A request length that a signed count cannot hold is refused, not read as "unknown".
TEST(Http1, RequestLengthBeyondASignedCountIsRefused) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> { co_await w.write(std::to_string(r.contentLength)); });
  for (std::string_view value : {"9223372036854775808", "9999999999999999999"}) {
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::string(value) + "\r\n\r\nabc");
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 400) << value;
  }
  Client fits(server.port());
  fits.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(fits.readResponse().body, "3");
}

// ---- connections -------------------------------------------------------------------

TEST(Http1, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    Error failure;
    std::string body = co_await readWholeBody(r, failure);
    co_await w.write(r.method + " " + r.requestUri + " " + body);
  });
  Client client(server.port());
  client.send(get("/one") + "POST /two?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" +
              "POST /three HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.readResponse().body, "GET /one ");
  EXPECT_EQ(client.readResponse().body, "POST /two?x=1 abc");
  EXPECT_EQ(client.readResponse().body, "POST /three de");
  client.send(get("/four"));
  EXPECT_EQ(client.readResponse().body, "GET /four ");
}

// Requests and answers reuse the room of the ones served before them on the
// thread: nothing of an earlier exchange (fields, query, length, body limit,
// answer fields) shows in a later one.
TEST(Http1, NothingOfAnEarlierExchangeShowsInTheNext) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string seen = r.method + " " + r.requestUri + " " + r.path + " q=" + r.rawQuery + " length=" +
                       std::to_string(r.contentLength) + " limit=" +
                       (r.bodyLimit() == UINT64_MAX ? std::string("none") : std::to_string(r.bodyLimit())) + " fields=";
    for (const Header::Field& f : r.header.fields()) seen += f.key + ":" + f.value + ";";
    if (r.path == "/firstA") {
      w.header().set("X-First", std::string(40, 'f'));
      w.header().add("X-Short", "s");
      r.limitBody(10);
    }
    Error failure;
    seen += " body=" + co_await readWholeBody(r, failure);
    co_await w.write(seen);
  });
  Client client(server.port());
  const std::string first = "POST /first%41?a=1 HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(40, 'l') +
                            "\r\nx-two: 2\r\nContent-Length: 3\r\n\r\nabc";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    client.send(first);
    Response one = client.readResponse();
    EXPECT_EQ(one.body, "POST /first%41?a=1 /firstA q=a=1 length=3 limit=none fields=X-Long:" + std::string(40, 'l') +
                            ";X-Two:2;Content-Length:3; body=abc");
    EXPECT_EQ(one.header("X-First"), std::string(40, 'f'));
    client.send(get("/second"));
    Response two = client.readResponse();
    EXPECT_EQ(two.body, "GET /second /second q= length=0 limit=none fields= body=");
    EXPECT_FALSE(two.has("X-First"));
    EXPECT_FALSE(two.has("X-Short"));
  }
}

// A connection keeps its two endpoints in binary and forms their text for
// every request: each request of a kept connection sees the client's address
// and port as the remote one and the listener's as the local one, whether
// the connections of the loop take turns or one sends several in a row.
TEST(Http1, EveryRequestOfAKeptConnectionSeesBothEndpoints) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> { co_await w.write(r.remoteAddr + " " + r.localAddr); });
  Client first(server.port());
  Client second(server.port());
  auto expectedOf = [&server](Client& client) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    EXPECT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length), 0);
    return "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)) + " 127.0.0.1:" + std::to_string(server.port());
  };
  for (Client* client : {&first, &first, &second, &first, &second, &second}) {
    client->send(get("/"));
    EXPECT_EQ(client->readResponse().body, expectedOf(*client));
  }
}

// The text of a kept endpoint, made anew or put in place of an earlier
// text: IPv4 with every octet and port length, an IPv4-mapped address as
// IPv4, IPv6 in brackets.
TEST(Http1, KeptEndpointTextIsTheUsualIpAndPort) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  struct Case {
    tcp::endpoint endpoint;
    std::string text;
  } cases[] = {
      {tcp::endpoint(make_address("192.0.2.7"), 8080), "192.0.2.7:8080"},
      {tcp::endpoint(make_address("255.255.255.255"), 65535), "255.255.255.255:65535"},
      {tcp::endpoint(make_address("10.20.0.100"), 0), "10.20.0.100:0"},
      {tcp::endpoint(make_address("1.99.9.250"), 9), "1.99.9.250:9"},
      {tcp::endpoint(make_address("::ffff:203.0.113.45"), 51234), "203.0.113.45:51234"},
      {tcp::endpoint(make_address("2001:db8::1"), 443), "[2001:db8::1]:443"},
      {tcp::endpoint(make_address("::1"), 80), "[::1]:80"},
  };
  std::string assigned = "a text there before, longer than any endpoint's";
  for (const Case& c : cases) {
    EXPECT_EQ(detail::CompactEndpoint(c.endpoint).text(), c.text);
    detail::CompactEndpoint(c.endpoint).assignText(assigned);
    EXPECT_EQ(assigned, c.text);
  }
  EXPECT_EQ(detail::CompactEndpoint().text(), "0.0.0.0:0");
}

// The connection's read buffer keeps its bytes in order through every way
// it makes room (in place, by moving them to the front, in a larger block)
// and gives its block back once emptied and shrunk.
TEST(Http1, ReadBufferKeepsItsBytesWhereverItMakesRoom) {
  struct Blocks {
    static void* take(std::size_t bytes) { return ::operator new(bytes); }
    static void give(void* block, std::size_t) { ::operator delete(block); }
  };
  detail::CompactFlatBuffer<Blocks> buffer;
  auto held = [&] {
    auto data = buffer.data();
    return std::string(static_cast<const char*>(data.data()), data.size());
  };
  // Each step: consume, then prepare room, write the text into it and
  // commit as much as said; then what is held and the block's size.
  struct Step {
    std::size_t consume;
    std::size_t room;
    std::string text;
    std::size_t commit;
    std::string held;
    std::size_t capacity;
  } steps[] = {
      {0, 4, "abcd", 4, "abcd", 4},                 // a first block
      {0, 6, "efghij", 6, "abcdefghij", 10},        // a larger block: held + asked
      {2, 0, "", 0, "cdefghij", 10},                // consumed from the front
      {0, 2, "kl", 9, "cdefghijkl", 10},            // only what was prepared is committed
      {4, 4, "mnop", 4, "ghijklmnop", 10},          // moved to the front, same block
      {0, 1, "q", 1, "ghijklmnopq", 20},            // twice what is held
      {11, 3, "rst", 3, "rst", 20},                 // all consumed: from the start again
  };
  for (const Step& step : steps) {
    buffer.consume(step.consume);
    auto room = buffer.prepare(step.room);
    ASSERT_EQ(room.size(), step.room);
    std::memcpy(room.data(), step.text.data(), step.text.size());
    buffer.commit(step.commit);
    EXPECT_EQ(held(), step.held) << "after writing " << step.text;
    EXPECT_EQ(buffer.capacity(), step.capacity) << "after writing " << step.text;
  }
  buffer.shrink_to_fit();
  EXPECT_EQ(held(), "rst");
  EXPECT_EQ(buffer.capacity(), 3u);
  buffer.consume(3);
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(buffer.size(), 0u);
}

// A kept connection waits for its next request without a buffer; whatever
// size the request has, and however much of it the first read takes, all of
// it is read. Requests alternate small and large, so that large ones also
// arrive after a read that emptied the socket.
TEST(Http1, RequestsOfEverySizeArrivingOnAKeptConnectionAreReadWhole) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    co_await w.write(r.path + " " + std::to_string(r.header.get("X-Pad").size()));
  });
  Client client(server.port());
  const std::size_t sizes[] = {10, 4000, 5, 4096, 1, 4097, 3, 10000, 2, 70000, 4, 200000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    client.send(get("/" + std::to_string(size), "X-Pad: " + std::string(size, 'p') + "\r\n"));
    Response answer = client.readResponse();
    EXPECT_EQ(answer.body, "/" + std::to_string(size) + " " + std::to_string(size));
  }
  // Two requests in one burst, the second crossing the first read's end.
  client.send(get("/a", "X-Pad: " + std::string(4000, 'a') + "\r\n") +
              get("/b", "X-Pad: " + std::string(3000, 'b') + "\r\n"));
  EXPECT_EQ(client.readResponse().body, "/a 4000");
  EXPECT_EQ(client.readResponse().body, "/b 3000");
}

TEST(Http1, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/ignore") {
      co_await replyError(w, 403, "forbidden");
      co_return;
    }
    Error failure;
    co_await w.write("got " + co_await readWholeBody(r, failure));
  });
  Client client(server.port());
  client.send("POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Response interim = client.readResponse();
  EXPECT_EQ(interim.status, 100);
  client.send("hello");
  EXPECT_EQ(client.readResponse().body, "got hello");

  // Not reading the body: no interim answer, and the connection closes since
  // the client may or may not send the body.
  client.send("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Response refused = client.readResponse();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Connection"), "close");
  EXPECT_EQ(client.readAll(), "");
}

TEST(Http1, BodyLimitFailsTheReadAndClosesAfterTheAnswer) {
  struct Case {
    std::string request;
    int status;
    bool closes;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789", 200, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n0123456789X", 413, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'y'), 413, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n", 413, true},
  };
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    r.limitBody(10);
    Error failure;
    std::string body = co_await readWholeBody(r, failure);
    if (failure) {
      co_await replyError(w, 413, failure.message());
      co_return;
    }
    co_await w.write(body);
  });
  for (const Case& c : cases) {
    Client client(server.port());
    client.send(c.request);
    Response r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    if (c.closes) {
      EXPECT_EQ(r.body, "request body too large\n");
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_TRUE(client.closedByServer());
    } else {
      client.send(get("/"));
      EXPECT_EQ(client.readResponse().status, 200);
    }
  }
}

TEST(Http1, MalformedOrAmbiguousHeadsAreRefusedBeforeAnyHandler) {
  struct Case {
    std::string request;
    int status;
    std::string text;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", 400, "malformed request target"},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, "malformed URL escape"},
      {"GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400, "control character in path"},
      {"GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\nHost: a\r\n\r\n", 400, "control character in path"},
      {"GET /a%0Ab HTTP/1.1\r\nHost: a\r\n\r\n", 400, "control character in path"},
      {"GET /a%09b%7f HTTP/1.1\r\nHost: a\r\n\r\n", 400, "control character in path"},
      // Framing two parsers could read differently.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nabcdef", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\nabc", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400, "400 Bad Request"},
  };
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter& w, Request&) -> Task<void> {
    ++handled;
    co_await w.write("handled");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    client.send(c.request + get("/after"));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(r.body, HasSubstr(c.text));
    EXPECT_THAT(r.body, Not(HasSubstr("handled")));
  }
  EXPECT_EQ(handled.load(), 0);
}

// A host, from the Host header or an absolute target, holds printable ASCII
// but for the marks that no host name has; every other byte is refused
// before any handler runs, and a host of every allowed kind is served.
TEST(Http1, HostsWithUnsafeBytesAreRefusedAndOthersServed) {
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter& w, Request& r) -> Task<void> {
    ++handled;
    co_await w.write("host=" + r.host);
  });
  std::string refused = "\"<>\\^`{|}";
  refused += "\x80\xff";
  for (char c : refused) {
    for (const std::string& request : {"GET / HTTP/1.1\r\nHost: a" + std::string(1, c) + "b\r\n\r\n",
                                       "GET http://a" + std::string(1, c) + "b/ HTTP/1.1\r\nHost: a\r\n\r\n"}) {
      SCOPED_TRACE(request);
      Client client(server.port());
      client.send(request);
      Response r = client.readResponse();
      EXPECT_EQ(r.status, 400);
      EXPECT_THAT(r.body, HasSubstr("malformed Host header"));
    }
  }
  EXPECT_EQ(handled.load(), 0);
  const std::string allowed = "Az09-._~!$&'()*+,;=%[]@:8080";
  Client client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: " + allowed + "\r\n\r\n");
  EXPECT_EQ(client.readResponse().body, "host=" + allowed);
}

TEST(Http1, HeaderBlockOverTheLimitIsRefusedWith431) {
  std::atomic<int> handled{0};
  TestServer server([&handled](ResponseWriter& w, Request&) -> Task<void> {
    ++handled;
    co_await w.write("ok");
  });
  auto repeated = [](std::string_view field, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += field;
    return out;
  };
  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {"X-Big: " + std::string(512 * 1024, 'h') + "\r\n", 200},
      {"X-Big: " + std::string((1 << 20) + 10, 'h') + "\r\n", 431},
      // Every field also costs 32 bytes of bookkeeping: 160 KB of "a:" lines
      // would hold several MB once stored.
      {repeated("a:\r\n", 20000), 200},
      {repeated("a:\r\n", 40000), 431},
  };
  for (const Case& c : cases) {
    Client client(server.port());
    client.send(get("/", c.fields));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, c.status) << c.fields.size();
  }
  EXPECT_EQ(handled.load(), 2);
}

TEST(Http1, InvalidChunkedBodyFailsTheReadAndClosesTheConnection) {
  struct Case {
    std::string body;
    bool valid;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", true},
      {"zz\r\nabc\r\n0\r\n\r\n", false},
      {"3\r\nabcdef\r\n0\r\n\r\n", false},
      {"3\r\nabc", false},  // then the client stops sending
      {"ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n", false},
  };
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    Error failure;
    std::string body = co_await readWholeBody(r, failure);
    if (failure) {
      co_await replyError(w, 400, failure.message());
      co_return;
    }
    co_await w.write(body);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Client client(server.port());
    client.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    if (!c.valid) client.shutdownSending();
    Response r = client.readResponse();
    if (c.valid) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "abc");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(Http1, SilentOrTricklingClientsAreClosedAtTheTimeOut) {
  ListenerConfig config;
  config.readTimeout = std::chrono::seconds(1);
  config.idleTimeout = std::chrono::seconds(1);
  config.writeTimeout = std::chrono::seconds(5);
  struct Case {
    std::string name, sent;
    int answers;
  } cases[] = {
      {"nothing", "", 0},
      {"part of a request line", "GET / HTT", 0},
      {"part of the headers", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"part of a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"a request, then part of the next", get("/") + "GET /", 1},
      {"a request, then nothing (idle)", get("/"), 1},
  };
  TestServer server(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        Error failure;
        co_await readWholeBody(r, failure);
        if (!failure) co_await w.write("ok");
      },
      config);
  // All at once: each ends only when the server gives up on it.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string wire = clients[i]->readAll();  // returns once the server closed
    int answers = 0;
    for (std::size_t at = 0; (at = wire.find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, cases[i].answers) << wire;
  }
}

// A wait for bytes is bound by the time-out of what it waits for: a new
// connection's first request and a request already begun by the read
// time-out, the wait between requests by the idle one. Each client waits
// past the time-out that must not apply before it goes on; a server that
// applied it would have closed the connection by then.
TEST(Http1, EachWaitForBytesIsBoundByItsOwnTimeOut) {
  using std::chrono::seconds;
  ListenerConfig shortIdle;
  shortIdle.readTimeout = seconds(60);
  shortIdle.idleTimeout = seconds(1);
  ListenerConfig shortRead;
  shortRead.readTimeout = seconds(1);
  shortRead.idleTimeout = seconds(60);
  auto answer = [](ResponseWriter& w, Request&) -> Task<void> { co_await w.write("ok"); };
  TestServer idleServer(answer, shortIdle);
  TestServer readServer(answer, shortRead);
  const std::string request = get("/");
  const std::size_t split = 5;  // "GET /"
  struct Case {
    std::string name;
    const TestServer& server;
    bool answeredFirst;  // a request is answered before the wait
    std::string before, after;
  } cases[] = {
      {"a new connection's first request, past the idle time-out", idleServer, false, "", request},
      {"the next request, past the read time-out", readServer, true, "", request},
      {"the rest of a begun request, past the idle time-out", idleServer, true, request.substr(0, split),
       request.substr(split)},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(c.server.port()));
    Client& client = *clients.back();
    if (c.answeredFirst) {
      client.send(request);
      EXPECT_EQ(client.readResponse().body, "ok") << c.name;
    }
    client.send(c.before);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    clients[i]->send(cases[i].after);
    Response r = clients[i]->readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
  }
}

TEST(Http1, AbortEndsTheConnectionWithoutTheLastChunk) {
  TestServer server([](ResponseWriter& w, Request&) -> Task<void> {
    co_await w.write(std::string(20000, 'a'));
    co_await w.flush();
    w.abort();
    Error late = co_await w.write("more");
    EXPECT_TRUE(late);
  });
  Client client(server.port());
  client.send(get("/"));
  Response r = client.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, std::string(20000, 'a'));
  EXPECT_FALSE(r.complete);
}

TEST(Http1, HijackHandsOverTheConnectionWithBufferedBytes) {
  std::promise<std::string> buffered;
  TestServer server([&buffered](ResponseWriter& w, Request&) -> Task<void> {
    HijackResult h = co_await w.hijack();
    if (h.error) {
      buffered.set_value("error: " + h.error.message());
      co_return;
    }
    buffered.set_value(h.connection->buffered);
    co_await h.connection->writeAll("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    char buf[64];
    BodyRead got = co_await h.connection->readSome(buf);
    co_await h.connection->writeAll("echo:" + std::string(buf, got.bytes));
    h.connection->close();
  });
  Client client(server.port());
  client.send(get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n") + "EARLY");
  ASSERT_EQ(buffered.get_future().wait_for(kSafetyNet), std::future_status::ready);
  client.send("LATER");
  EXPECT_EQ(client.readAll(), "HTTP/1.1 101 Switching Protocols\r\n\r\necho:LATER");
}

TEST(Http1, HijackedConnectionOutlivesTheHandler) {
  std::unique_ptr<HijackedConnection> held;
  std::promise<std::string> buffered;
  TestServer server([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/take") {
      HijackResult h = co_await w.hijack();
      held = std::move(h.connection);
      buffered.set_value(held ? held->buffered : h.error.message());
      co_return;
    }
    // A later request on another connection uses the taken one and closes it.
    Error failure = co_await held->writeAll("written later");
    held->close();
    held.reset();
    std::string body = failure ? failure.message() : "done";
    co_await w.write(body);
  });
  Client taken(server.port());
  taken.send(get("/take") + "RAW");
  auto future = buffered.get_future();
  ASSERT_EQ(future.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_EQ(future.get(), "RAW");
  Client other(server.port());
  other.send(get("/use"));
  EXPECT_EQ(other.readResponse().body, "done");
  EXPECT_EQ(taken.readAll(), "written later");
}

// ---- the client going away ---------------------------------------------------------

// Waits until the request is cancelled and reports whether it was.
Task<void> waitForCancellation(ResponseWriter& w, Request& r, std::promise<bool>& result) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::minutes(5));
  r.cancellation().onCancel([&timer] { timer.cancel(); });
  co_await timer.async_wait(kTuple);
  result.set_value(r.cancellation().cancelled());
  co_await w.write("late");
}

// A callback that fails while a cancellation runs it (here from the loop's
// own notice that the client left) is logged; the loop goes on serving.
TEST(Http1, FailingCancellationCallbackLeavesTheServerServing) {
  std::promise<void> registered;
  std::promise<bool> ended;
  TestServer server([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/ping") {
      co_await w.write("pong");
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(5));
    r.cancellation().onCancel([&timer] { timer.cancel(); });
    r.cancellation().onCancel([] { throw std::runtime_error("callback failed"); });
    registered.set_value();
    co_await timer.async_wait(kTuple);
    ended.set_value(r.cancellation().cancelled());
  });
  {
    Client client(server.port());
    client.send(get("/wait"));
    ASSERT_EQ(registered.get_future().wait_for(kSafetyNet), std::future_status::ready);
  }
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(result.get());
  Client next(server.port());
  next.send(get("/ping"));
  EXPECT_EQ(next.readResponse().body, "pong");
}

TEST(Http1, ClientClosingWhileTheHandlerWaitsCancelsTheRequest) {
  struct Case {
    std::string request;
  } cases[] = {
      {get("/wait")},
      {"POST /wait HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST /wait HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  // The write time-out, which would cancel too, is far beyond the test's wait.
  ListenerConfig config;
  config.writeTimeout = std::chrono::seconds(600);
  for (const Case& c : cases) {
    std::promise<bool> cancelled;
    std::promise<void> waiting;
    TestServer server(
        [&](ResponseWriter& w, Request& r) -> Task<void> {
          Error failure;
          co_await readWholeBody(r, failure);
          waiting.set_value();
          co_await waitForCancellation(w, r, cancelled);
        },
        config);
    {
      Client client(server.port());
      client.send(c.request);
      ASSERT_EQ(waiting.get_future().wait_for(kSafetyNet), std::future_status::ready);
    }
    auto result = cancelled.get_future();
    ASSERT_EQ(result.wait_for(kSafetyNet), std::future_status::ready) << c.request;
    EXPECT_TRUE(result.get());
  }
}

TEST(Http1, PipelinedRequestArrivingWhileTheHandlerWaitsIsKept) {
  std::atomic<bool> secondSent{false};
  std::atomic<bool> cancelled{false};
  TestServer server([&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/slow") {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor);
      while (!secondSent) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(kTuple);
      }
      // Give the bytes time to reach the server while this handler still runs.
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(kTuple);
      cancelled = r.cancellation().cancelled();
    }
    co_await w.write(r.path);
  });
  Client client(server.port());
  client.send(get("/slow"));
  client.send(get("/second"));
  secondSent = true;
  EXPECT_EQ(client.readResponse().body, "/slow");
  EXPECT_EQ(client.readResponse().body, "/second");
  EXPECT_FALSE(cancelled);
}

// An answer goes out at once as far as the socket takes it, the rest when
// there is room. Answers of every size around the parts of a write (head,
// chunk size line, body) arrive whole and in order to a client whose small
// receive buffer fills up: one at a time, and all asked for at once before
// any is read, so that each answer follows one that filled the socket.
TEST(Http1, AnswersArriveWholeThroughASmallWindow) {
  TestServer server([](ResponseWriter& w, Request& r) -> Task<void> {
    std::size_t size = std::stoul(r.path.substr(1));
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i + size) % 23);
    co_await w.write(body);
  });
  const std::size_t sizes[] = {1, 16384, 16385, 100000, std::size_t{1} << 20, (std::size_t{8} << 20) + 7};
  auto expectWhole = [](Client& client, std::size_t size) {
    SCOPED_TRACE(size);
    Response r = client.readResponse();
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += r.body[i] != static_cast<char>('a' + (i + size) % 23);
    EXPECT_EQ(wrong, 0u);
  };
  Client oneByOne(server.port());
  Client allAtOnce(server.port());
  for (Client* client : {&oneByOne, &allAtOnce}) {
    int small = 65536;
    ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  for (std::size_t size : sizes) {
    oneByOne.send(get("/" + std::to_string(size)));
    expectWhole(oneByOne, size);
  }
  std::string requests;
  for (std::size_t size : sizes) requests += get("/" + std::to_string(size));
  allAtOnce.send(requests);
  for (std::size_t size : sizes) expectWhole(allAtOnce, size);
  allAtOnce.send(get("/2"));
  expectWhole(allAtOnce, 2);
}

TEST(Http1, ClientVanishingMidResponseLeavesTheServerServing) {
  std::promise<std::string> writeFailure;
  TestServer server([&writeFailure](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.path == "/ping") {
      co_await w.write("pong");
      co_return;
    }
    std::string piece(65536, 'v');
    for (int i = 0; i < 1000; ++i) {
      if (Error e = co_await w.write(piece)) {
        writeFailure.set_value(e.message() + (r.cancellation().cancelled() ? " (cancelled)" : ""));
        co_return;
      }
    }
    writeFailure.set_value("");
  });
  {
    Client client(server.port());
    client.send(get("/big"));
    char buf[1024];
    ::recv(client.fd(), buf, sizeof buf, 0);
    linger hard{1, 0};
    ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  auto failure = writeFailure.get_future();
  ASSERT_EQ(failure.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_THAT(failure.get(), HasSubstr("(cancelled)"));
  Client next(server.port());
  next.send(get("/ping"));
  EXPECT_EQ(next.readResponse().body, "pong");
}

// ---- TLS -------------------------------------------------------------------------------

// A self-signed P-256 certificate for "test.example", made once.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test.example"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

class Http1Tls : public ::testing::Test {
 protected:
  static ListenerConfig tlsConfig() {
    static TestCertificate certificate;
    ListenerConfig config;
    config.tls = true;
    config.writeTimeout = std::chrono::seconds(600);  // far beyond the test's waits
    config.selectCertificate = [](SSL* ssl, const char* serverName) -> std::string {
      if (serverName == nullptr) return "no SNI";
      // Without session tickets the server's handshake ends on the client's
      // last bytes, without a write of its own.
      SSL_set_num_tickets(ssl, 0);
      if (SSL_use_certificate(ssl, certificate.cert) != 1 || SSL_use_PrivateKey(ssl, certificate.key) != 1) {
        return "cannot use the certificate";
      }
      return {};
    };
    return config;
  }

  // A client context; configure narrows what the client offers.
  static std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> clientContext(const std::function<void(SSL_CTX*)>& configure = {}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (configure) configure(ctx);
    return {ctx, SSL_CTX_free};
  }

  TestServer server_{[](ResponseWriter& w, Request& r) -> Task<void> {
                       if (r.path == "/wait") {
                         co_await waitForCancellation(w, r, *cancelled_);
                         co_return;
                       }
                       // Leaves a failure on the loop thread's OpenSSL error
                       // queue, as any other OpenSSL user there may.
                       if (r.path == "/stale-error") ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
                       std::string body = r.tls ? "tls " + r.path : std::string("plain");
                       co_await w.write(body);
                     },
                     tlsConfig()};
  static inline std::promise<bool>* cancelled_ = nullptr;
};

TEST_F(Http1Tls, ServesWithSniAndRefusesHandshakesWithoutIt) {
  auto ctx = clientContext();
  for (int round = 0; round < 2; ++round) {
    Client noSni(server_.port());
    EXPECT_FALSE(noSni.startTls(ctx.get(), nullptr));
    ERR_clear_error();

    Client client(server_.port());
    ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
    client.send(get("/x"));
    Response r = client.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tls /x");
  }
}

TEST_F(Http1Tls, GarbageInsteadOfAHandshakeOnlyEndsThatConnection) {
  for (std::string garbage : {std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), std::string(5000, '\x16'),
                              std::string("\x16\x03\x01\x00\x05hello", 10)}) {
    Client bad(server_.port());
    bad.send(garbage);
    EXPECT_TRUE(bad.closedByServer());
  }
  auto ctx = clientContext();
  Client client(server_.port());
  ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
  client.send(get("/after"));
  EXPECT_EQ(client.readResponse().body, "tls /after");
}

TEST_F(Http1Tls, FailureLeftOnTheThreadsErrorQueueDoesNotEndTheConnection) {
  auto ctx = clientContext();
  Client client(server_.port());
  ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
  for (const char* path : {"/stale-error", "/after", "/stale-error", "/last"}) {
    client.send(get(path));
    Response r = client.readResponse();
    EXPECT_EQ(r.body, std::string("tls ") + path);
  }
}

TEST_F(Http1Tls, OnlyTls12AndLaterAreAccepted) {
  struct Case {
    int maxVersion;
    bool served;
  } cases[] = {{TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const Case& c : cases) {
    auto ctx = clientContext([&c](SSL_CTX* ctx) {
      // Old protocol versions need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
    });
    Client client(server_.port());
    bool served = client.startTls(ctx.get(), "test.example");
    EXPECT_EQ(served, c.served) << c.maxVersion;
    if (!c.served) {
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
      ERR_clear_error();
    } else {
      EXPECT_EQ(SSL_version(client.ssl()), c.maxVersion);
    }
  }
}

TEST_F(Http1Tls, KeyExchangeIsLimitedToP256AndX25519) {
  struct Case {
    std::string groups;
    int version;
    int negotiated;  // 0: refused
  } cases[] = {
      {"X25519", TLS1_3_VERSION, NID_X25519},
      {"P-256", TLS1_3_VERSION, NID_X9_62_prime256v1},
      {"P-384:X25519", TLS1_3_VERSION, NID_X25519},
      // TLS 1.2 also needs the certificate's curve among the client's groups.
      {"P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
      {"P-384:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1},
      {"P-384", TLS1_3_VERSION, 0},
      {"X448:P-521", TLS1_3_VERSION, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups + " " + std::to_string(c.version));
    auto ctx = clientContext([&c](SSL_CTX* ctx) {
      SSL_CTX_set1_groups_list(ctx, c.groups.c_str());
      SSL_CTX_set_max_proto_version(ctx, c.version);
    });
    Client client(server_.port());
    bool served = client.startTls(ctx.get(), "test.example");
    ERR_clear_error();
    EXPECT_EQ(served, c.negotiated != 0);
    if (!served) continue;
    EXPECT_EQ(SSL_get_negotiated_group(client.ssl()), c.negotiated);
    client.send(get("/k"));
    EXPECT_EQ(client.readResponse().body, "tls /k");
  }
}

// A TLS 1.3 client driven through memory buffers, so that the test decides
// when each flight of the handshake reaches the server.
class SteppedTlsClient {
 public:
  SteppedTlsClient(SSL_CTX* ctx, std::uint16_t port) : socket_(port), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_tlsext_host_name(ssl_, "test.example");
  }
  ~SteppedTlsClient() { SSL_free(ssl_); }

  // Runs the handshake up to the client's Finished, which is kept back.
  bool handshakeHoldingTheLastFlight() {
    for (;;) {
      int rc = SSL_connect(ssl_);
      socket_.send(drain());
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) return false;
      socket_.send(held_);
      held_.clear();
      char buf[16384];
      ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      BIO_write(in_, buf, static_cast<int>(n));
      if (SSL_connect(ssl_) == 1) {
        held_ = drain();
        return true;
      }
      socket_.send(drain());
    }
  }
  void sendHeld() { socket_.send(std::exchange(held_, std::string())); }

 private:
  std::string drain() {
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }

  Client socket_;
  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string held_;
};

TEST_F(Http1Tls, HandshakeEndingTogetherWithItsDeadlineLeavesTheServerServing) {
  ListenerConfig config = tlsConfig();
  config.readTimeout = std::chrono::seconds(1);
  std::atomic<bool> blocking{false};
  TestServer server(
      [&blocking](ResponseWriter& w, Request& r) -> Task<void> {
        if (r.path == "/block") {
          // Holds the loop beyond the handshake's deadline, so that the
          // client's last flight and the deadline are taken in one turn.
          blocking = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
        co_await w.write("tls " + r.path);
      },
      config);
  auto ctx = clientContext([](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION); });
  for (int round = 0; round < 2; ++round) {
    blocking = false;
    SteppedTlsClient late(ctx.get(), server.port());
    ASSERT_TRUE(late.handshakeHoldingTheLastFlight());
    Client blocker(server.port());
    ASSERT_TRUE(blocker.startTls(ctx.get(), "test.example"));
    blocker.send(get("/block"));
    auto until = std::chrono::steady_clock::now() + kSafetyNet;
    while (!blocking && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(blocking);
    late.sendHeld();
    EXPECT_EQ(blocker.readResponse().body, "tls /block");
  }
  Client after(server.port());
  ASSERT_TRUE(after.startTls(ctx.get(), "test.example"));
  after.send(get("/after"));
  EXPECT_EQ(after.readResponse().body, "tls /after");
}

// Answers of every size around a record's 16 KiB arrive whole to a client
// whose small receive buffer keeps the server's writes waiting for room.
TEST_F(Http1Tls, AnswersArriveWholeThroughASmallWindow) {
  TestServer server(
      [](ResponseWriter& w, Request& r) -> Task<void> {
        std::string body(std::stoul(r.path.substr(1)), '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
        co_await w.write(body);
      },
      tlsConfig());
  auto ctx = clientContext();
  for (std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{16385}, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    Client client(server.port());
    int small = 65536;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
    client.send(get("/" + std::to_string(size)));
    Response r = client.readResponse();
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.body.size(), size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += r.body[i] != static_cast<char>('a' + i % 23);
    EXPECT_EQ(wrong, 0u);
    // The connection still serves the next request.
    client.send(get("/2"));
    EXPECT_EQ(client.readResponse().body, "ab");
  }
}

// An answer that ends the connection before any handler ran is followed by
// close_notify, so the client knows that it is complete.
TEST_F(Http1Tls, RefusalEndsWithCloseNotify) {
  auto ctx = clientContext();
  Client client(server_.port());
  ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
  client.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(client.readResponse().status, 400);
  EXPECT_FALSE(client.readMore());
  EXPECT_EQ(SSL_get_error(client.ssl(), 0), SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(SSL_get_shutdown(client.ssl()) & SSL_RECEIVED_SHUTDOWN);
}

TEST_F(Http1Tls, ClientClosingWhileTheHandlerWaitsCancelsTheRequest) {
  std::promise<bool> cancelled;
  cancelled_ = &cancelled;
  auto ctx = clientContext();
  {
    Client client(server_.port());
    ASSERT_TRUE(client.startTls(ctx.get(), "test.example"));
    client.send(get("/wait"));
  }
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(kSafetyNet), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace torvane::http
