// The outgoing HTTP/1.1 client against real local servers: the server of the
// HTTP layer itself for well-behaved upstreams, and small scripted socket
// servers for upstreams that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/http.hpp"
#include "tests/support/local_server.hpp"

namespace torvane::http {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A wait that only keeps a broken client from hanging the test run.
constexpr auto kSafetyNet = std::chrono::seconds(30);

using testsupport::LocalServer;
using testsupport::runOn;

// A listening socket whose connections are served, one after the other, by
// a script that reads and writes raw bytes.
class ScriptedUpstream {
 public:
  using Script = std::function<void(int fd)>;
  // Binds a loopback socket, which fills in port_, then serves accepted connections on one thread
  // one at a time. A script that blocks therefore holds up the next connection, and tests can rely
  // on connections being handled in order.
  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    listenFd_ = testsupport::boundLoopbackSocket(port_);
    ::listen(listenFd_, 16);
    // accept blocks until a client connects. It returns once the destructor shuts the listening
    // socket down. A connection accepted after stopping_ is set is closed without running the
    // script.
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0 || stopping_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        // Gives every read on the connection a kSafetyNet receive time-out. A script stuck in
        // recv, because the client never sends or never closes, then returns after 30 seconds
        // instead of keeping the destructor's join waiting forever.
        timeval tv{static_cast<time_t>(kSafetyNet.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Counted before the script runs. Tests read it to tell a reused kept connection (one
        // accept for several requests) from a replaced one (one accept per attempt).
        ++accepted_;
        script_(fd);
        ::close(fd);
      }
    });
  }
  // The order matters. stopping_ is set before the shutdown so the woken accept loop exits. The
  // join comes before close so the thread never touches a closed descriptor. The join also waits
  // for a script that is still running.
  ~ScriptedUpstream() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_; }

 private:
  Script script_;
  int listenFd_ = -1;
  // Written by boundLoopbackSocket in the constructor; read only afterwards.
  std::uint16_t port_ = 0;
  // Atomic because the test thread writes it and the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads one request head (and nothing more).
std::string readHead(int fd) {
  // Reads one byte per recv, so it never consumes body bytes or the start of a pipelined next
  // request. It stops early on EOF, error or the receive time-out. An empty result means the peer
  // closed, and scripts use that to end their loop.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
  return head;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes writing to a client that
// already hung up return an error instead of raising SIGPIPE in the test process. Any failure just
// stops sending.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Collects the body until a zero-byte read. A read error also ends the loop, and the error is
// dropped: the caller gets the bytes read so far.
Task<std::string> readWhole(Request& r) {
  std::string body;
  char buf[4096];
  for (;;) {
    BodyRead got = co_await r.readBody(buf);
    if (got.error || got.bytes == 0) co_return body;
    body.append(buf, got.bytes);
  }
}

ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

// ---- well-behaved upstreams -------------------------------------------------------

Task<void> echo(ResponseWriter& w, Request& r) {
  // Reads the whole request body before answering, then reflects what the server saw. X-Framing is
  // "chunked" when Transfer-Encoding was present, otherwise the Content-Length value, for example
  // "7" for the body "payload". X-Many is added twice so the client's keeping of repeated fields
  // in order can be checked.
  std::string body = co_await readWhole(r);
  w.header().set("X-Method", r.method);
  w.header().set("X-Host", r.host);
  w.header().set("X-Target", r.requestUri);
  w.header().set("X-Peer", r.remoteAddr);
  w.header().set("X-Framing", r.header.has("Transfer-Encoding") ? "chunked" : std::string(r.header.get("Content-Length")));
  w.header().add("X-Many", "one");
  w.header().add("X-Many", "two");
  co_await w.write("echo:" + body);
}

// The Host header set on the request must override the URL's authority. The target must reach the
// server still percent-encoded, exactly as written.
TEST(HttpClient, SendsTheRequestAndReadsTheAnswerOverAKeptConnection) {
  LocalServer upstream(echo);
  HttpClient client;
  asio::io_context loop;
  ClientRequest request = get(upstream.url("/a%20b?x=1&y"));
  request.method = "PUT";
  request.header.set("Host", "site.example:8080");
  request.body = "payload";
  FetchResult first = runOn(loop, client.fetch(request));
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "echo:payload");
  EXPECT_EQ(first.header.get("X-Method"), "PUT");
  EXPECT_EQ(first.header.get("X-Host"), "site.example:8080");
  EXPECT_EQ(first.header.get("X-Target"), "/a%20b?x=1&y");
  EXPECT_EQ(first.header.get("X-Framing"), "7");
  EXPECT_THAT(first.header.values("X-Many"), ::testing::ElementsAre("one", "two"));
  // One idle connection after the first fetch shows the connection went back to the pool once the
  // body was read.
  EXPECT_EQ(client.idleConnections(), 1u);

  FetchResult second = runOn(loop, client.fetch(get(upstream.url("/"))));
  ASSERT_FALSE(second.error) << second.error.message();
  EXPECT_EQ(second.header.get("X-Host"), "127.0.0.1:" + upstream.url("").substr(upstream.url("").rfind(':') + 1));
  // X-Peer is the client's address and port as the server saw it. Equal values mean both requests
  // used the same socket.
  EXPECT_EQ(second.header.get("X-Peer"), first.header.get("X-Peer")) << "the kept connection was not reused";
  EXPECT_EQ(client.idleConnections(), 1u);
}

// A body source whose second piece is given only after the answer's first
// bytes have arrived: only a client that reads while it uploads gets there.
class GatedBody final : public BodySource {
 public:
  explicit GatedBody(std::shared_ptr<bool> answerStarted) : answerStarted_(std::move(answerStarted)) {}
  // Step 0 gives "first-" at once. Step 1 polls every 5 ms until answerStarted_ is true, then
  // gives "second". Later steps give the empty piece, a zero-byte read that ends the body.
  // std::min keeps the index at 2 after the end. The copy needs into to hold at least six bytes.
  Task<BodyRead> read(std::span<char> into) override {
    auto executor = co_await asio::this_coro::executor;
    if (step_ == 1) {
      asio::steady_timer wait(executor);
      auto until = std::chrono::steady_clock::now() + kSafetyNet;
      while (!*answerStarted_ && std::chrono::steady_clock::now() < until) {
        wait.expires_after(5ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      // A client that finishes uploading before it reads would leave the flag false. This turns
      // that deadlock into an error after kSafetyNet.
      if (!*answerStarted_) co_return BodyRead{0, Error("the answer never started")};
    }
    std::string_view pieces[] = {"first-", "second", ""};
    std::string_view piece = pieces[std::min(step_++, 2)];
    std::copy(piece.begin(), piece.end(), into.begin());
    co_return BodyRead{piece.size(), {}};
  }

 private:
  std::shared_ptr<bool> answerStarted_;
  int step_ = 0;
};

// Writes and flushes "started;" before reading the request body. The client thus receives answer
// bytes while its upload still waits on the gate.
Task<void> answerFirstThenEcho(ResponseWriter& w, Request& r) {
  co_await w.write("started;");
  co_await w.flush();
  co_await w.write(co_await readWhole(r));
}

// body lives in this coroutine's frame and request.bodySource points at it. It stays alive until
// the response has been read and closed.
Task<std::string> uploadWhileReading(HttpClient& client, std::string url, std::int64_t length) {
  auto started = std::make_shared<bool>(false);
  GatedBody body(started);
  ClientRequest request = get(std::move(url));
  request.method = "POST";
  request.bodySource = &body;
  request.contentLength = length;
  ClientResult sent = co_await client.send(std::move(request));
  if (sent.error) co_return "error: " + sent.error.message();
  std::string text;
  char buf[64];
  for (;;) {
    BodyRead piece = co_await sent.response->readBody(buf);
    if (piece.error) text += "error: " + piece.error.message();
    if (piece.error || piece.bytes == 0) break;
    *started = true;
    text.append(buf, piece.bytes);
  }
  co_await sent.response->close();
  co_return text;
}

TEST(HttpClient, StreamsTheBodyUpWhileTheAnswerComesBack) {
  LocalServer upstream(answerFirstThenEcho);
  HttpClient client;
  asio::io_context loop;
  // Runs with a declared length of 12, the size of "first-" plus "second", and with -1. Both runs
  // share one client.
  for (std::int64_t length : {std::int64_t{-1}, std::int64_t{12}}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(runOn(loop, uploadWhileReading(client, upstream.url("/up"), length)), "started;first-second");
  }
}

// The HEAD answer announces 5000 bytes but sends none, so the client must not wait for a body. The
// GET answer comes after a 100 and a 103 interim answer, which the client must skip. A single
// accept proves the HEAD exchange left the connection usable.
TEST(HttpClient, HeadAnswersAndInterimAnswersCarryNoBody) {
  ScriptedUpstream upstream([](int fd) {
    for (;;) {
      std::string head = readHead(fd);
      if (head.empty()) return;
      if (head.starts_with("HEAD")) {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n");
      } else {
        sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
      }
    }
  });
  HttpClient client;
  asio::io_context loop;
  ClientRequest head = get(upstream.url());
  head.method = "HEAD";
  FetchResult headAnswer = runOn(loop, client.fetch(head));
  ASSERT_FALSE(headAnswer.error) << headAnswer.error.message();
  EXPECT_EQ(headAnswer.status, 200);
  EXPECT_EQ(headAnswer.header.get("Content-Length"), "5000");
  EXPECT_EQ(headAnswer.body, "");
  FetchResult created = runOn(loop, client.fetch(get(upstream.url())));
  ASSERT_FALSE(created.error) << created.error.message();
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "ok");
  EXPECT_EQ(upstream.accepted(), 1);
}

// Trace: round 0 opens connection A and gets "hi". Round 1 sends on kept A, and the upstream
// closes it, so the client retries on new connection B, which answers. Round 2 does the same with
// B and C. That gives three accepts, and each failure is retried exactly once.
TEST(HttpClient, AKeptConnectionTheUpstreamClosedIsReplacedOnce) {
  ScriptedUpstream upstream([](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    // Takes the next request, then closes without an answer, as an upstream
    // whose idle time-out ends the connection just then does.
    readHead(fd);
  });
  HttpClient client;
  asio::io_context loop;
  for (int round = 0; round < 3; ++round) {
    FetchResult answer = runOn(loop, client.fetch(get(upstream.url())));
    ASSERT_FALSE(answer.error) << round << ": " << answer.error.message();
    EXPECT_EQ(answer.body, "hi");
  }
  EXPECT_EQ(upstream.accepted(), 3);
}

TEST(HttpClient, SwitchingProtocolsGivesARawStreamBothWays) {
  ScriptedUpstream upstream([](int fd) {
    readHead(fd);
    // "hello " follows the head in the same write. It already belongs to the raw stream and must
    // not be lost by the head parser.
    sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello ");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) sendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  });
  HttpClient client;
  asio::io_context loop;
  auto exchange = [&]() -> Task<std::string> {
    ClientRequest request = get(upstream.url());
    request.header.set("Connection", "Upgrade");
    request.header.set("Upgrade", "echo");
    ClientResult sent = co_await client.send(request);
    if (sent.error) co_return sent.error.message();
    std::string text = std::to_string(sent.response->status) + " ";
    if (Error e = co_await sent.response->writeRaw("ping")) co_return e.message();
    char buf[64];
    for (;;) {
      BodyRead piece = co_await sent.response->readBody(buf);
      if (piece.error || piece.bytes == 0) break;
      text.append(buf, piece.bytes);
    }
    co_await sent.response->close();
    co_return text;
  };
  EXPECT_EQ(runOn(loop, exchange()), "101 hello ping");
  // An upgraded connection belongs to the caller and must never return to the pool.
  EXPECT_EQ(client.idleConnections(), 0u);
}

// ---- upstreams that fail -------------------------------------------------------------

struct FailureCase {
  std::string name;
  ScriptedUpstream::Script script;
  std::string expected;  // part of the failure's text
  // When true, send succeeds and the failure must show up while reading the body.
  bool inBody = false;   // the head arrives; the body fails
};

TEST(HttpClient, FailingUpstreamsGiveFailuresNeverAnswers) {
  // 2 << 20 is 2 MiB of 'a' in one field value, meant to exceed the head limit on the wire.
  const std::string huge(2 << 20, 'a');
  std::vector<FailureCase> cases = {
      {"closes before answering", [](int fd) { readHead(fd); }, "EOF"},
      {"answers garbage", [](int fd) { readHead(fd); sendAll(fd, "SSH-2.0-OpenSSH\r\n\r\n"); }, "malformed HTTP response"},
      {"answers an endless head",
       [&](int fd) { readHead(fd); sendAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + huge + "\r\n\r\n"); },
       "headers exceeded"},
      // Under the wire limit, but each stored field costs far more than its
      // five bytes on the wire.
      {"answers countless tiny fields",
       [&](int fd) {
         readHead(fd);
         std::string head = "HTTP/1.1 200 OK\r\n";
         // 200000 fields of five bytes each make 1,000,000 bytes on the wire.
         for (int i = 0; i < 200000; ++i) head += "a:1\r\n";
         sendAll(fd, head + "\r\n");
       },
       "headers exceeded"},
      {"hangs past the deadline",
       [](int fd) {
         // The upstream waits here until the client closes at its 300 ms header time-out, or at
         // the safety net.
         readHead(fd);
         char c;
         ::recv(fd, &c, 1, 0);  // until the client gives up
       },
       "i/o timeout"},
      {"resets mid-body",
       [](int fd) {
         readHead(fd);
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         // Linger on with a zero time makes the close after the script send a reset instead of a
         // normal close. The client sees the reset after reading "partial".
         linger hard{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       "read tcp", true},
      {"closes mid-body",
       [](int fd) {
         readHead(fd);
         // The chunk announces 5 bytes and "parti" supplies them. The connection then closes
         // before the chunk's CRLF and the final chunk.
         sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nparti");
       },
       "unexpected EOF", true},
  };
  // Each case gets its own upstream and client, so a connection left by one case cannot affect the
  // next.
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(c.script);
    HttpClient client;
    asio::io_context loop;
    ClientRequest request = get(upstream.url());
    // Bounds the hanging case. Without it, only the upstream's 30-second receive time-out would
    // end that case.
    request.headerTimeout = 300ms;
    auto run = [&]() -> Task<std::pair<bool, std::string>> {
      ClientResult sent = co_await client.send(request);
      if (sent.error) co_return std::pair{false, sent.error.message()};
      // A 1 MiB cap on the body; every body case here fails well within it.
      auto [body, error] = co_await sent.response->readAll(1 << 20);
      co_await sent.response->close();
      co_return std::pair{true, error ? error.message() : "no failure; body " + body};
    };
    auto [headArrived, failure] = runOn(loop, run());
    // The first member records whether send succeeded, which separates head failures from body
    // failures.
    EXPECT_EQ(headArrived, c.inBody) << failure;
    EXPECT_THAT(failure, HasSubstr(c.expected));
    // A connection that failed must never be pooled.
    EXPECT_EQ(client.idleConnections(), 0u);
  }
}

TEST(HttpClient, AFieldValueLongerThan64KiBArrivesWhole) {
  // 70000 is above 65536, so the value must survive a limit or buffer of that size. The whole head
  // still stays far below the 2 MiB that was rejected.
  const std::string big(70000, 'v');
  ScriptedUpstream upstream([&](int fd) {
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClient client;
  asio::io_context loop;
  auto run = [&]() -> Task<std::pair<std::string, std::string>> {
    ClientResult sent = co_await client.send(get(upstream.url()));
    if (sent.error) co_return std::pair{"failed: " + sent.error.message(), std::string()};
    auto [body, error] = co_await sent.response->readAll(1 << 20);
    co_await sent.response->close();
    co_return std::pair{std::string(sent.response->header.get("X-Big")), error ? error.message() : body};
  };
  auto [field, body] = runOn(loop, run());
  // Compared with EXPECT_TRUE so that a failure prints only the first 100 characters, not 70000.
  EXPECT_TRUE(field == big) << field.substr(0, 100);
  EXPECT_EQ(body, "ok");
}

TEST(HttpClient, UnreachableOrMalformedUpstreamsFailBeforeSending) {
  std::uint16_t boundPort = 0;
  // Bound but never listening, so a connect is refused. fd stays open until the end so no other
  // socket takes the port meanwhile.
  int fd = testsupport::boundLoopbackSocket(boundPort);
  std::string closedPort = std::to_string(boundPort);  // bound, never listening

  struct Case {
    std::string url;
    std::string header;
    std::string expected;
  };
  // The cases cover a refused connect, an unsupported scheme, a URL without a host, a header value
  // containing CR LF, and a name under the reserved .invalid domain, which never resolves.
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + closedPort + "/", "", "dial tcp 127.0.0.1:" + closedPort + ": Connection refused"},
      {"ws://127.0.0.1:" + closedPort + "/", "", "unsupported protocol scheme \"ws\""},
      {"http:///nohost", "", "no Host"},
      {"http://127.0.0.1:" + closedPort + "/", "bad\r\nvalue", "invalid header field value"},
      {"http://no-such-host.invalid/", "", "lookup"},
  };
  HttpClient client;
  asio::io_context loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ClientRequest request = get(c.url);
    // An empty header string means the case adds no X-Test field.
    if (!c.header.empty()) request.header.set("X-Test", c.header);
    FetchResult answer = runOn(loop, client.fetch(request));
    EXPECT_TRUE(answer.error);
    EXPECT_THAT(answer.error.message(), HasSubstr(c.expected));
  }
  ::close(fd);
}

// ---- TLS ---------------------------------------------------------------------------------

// A test CA and a certificate for "localhost" that it signed, made with the
// openssl tool in a directory of the test's own.
class TlsUpstream : public ::testing::Test {
 protected:
  // Works in a directory named by the process id. It makes a CA, a leaf for localhost, and a
  // second leaf for elsewhere.example from the same request. Both leaves share leaf.key, and each
  // is valid for one day. The suite fails at once if the openssl tool fails.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("client-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string script =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
        " -out ca.pem -days 1 -subj /CN=TestCA -addext basicConstraints=critical,CA:TRUE 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf"
        " -out leaf.pem 2>/dev/null"
        " && printf 'subjectAltName=DNS:elsewhere.example\\n' > other.cnf"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile other.cnf"
        " -out other.pem 2>/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // The callback loads the certificate file and the shared leaf.key into each handshake's SSL
  // object. It returns an empty string on success and a message when either file cannot be used.
  static ListenerConfig tlsConfig(std::string certificate = "leaf.pem") {
    ListenerConfig config;
    config.tls = true;
    config.selectCertificate = [certificate](SSL* ssl, const char*) -> std::string {
      std::string leaf = (dir_ / certificate).string(), key = (dir_ / "leaf.key").string();
      if (SSL_use_certificate_file(ssl, leaf.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_use_PrivateKey_file(ssl, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return "cannot use the certificate";
      }
      return {};
    };
    return config;
  }

  static inline std::filesystem::path dir_;
};

TEST_F(TlsUpstream, VerifiesTheCertificateForTheHostName) {
  LocalServer upstream(echo, tlsConfig());
  // Trusts the test CA through extraRootsFile. systemRootsOnly has default options and knows
  // nothing of the test CA.
  HttpClient trusting(ClientOptions{.extraRootsFile = (dir_ / "ca.pem").string()});
  HttpClient systemRootsOnly;
  asio::io_context loop;

  FetchResult good = runOn(loop, trusting.fetch(get(upstream.url("/x", "https", "localhost"))));
  ASSERT_FALSE(good.error) << good.error.message();
  EXPECT_EQ(good.body, "echo:");
  EXPECT_EQ(good.header.get("X-Host"), upstream.url("", "", "localhost").substr(3));
  FetchResult again = runOn(loop, trusting.fetch(get(upstream.url("/y", "https", "localhost"))));
  // Equal peer addresses show the TLS connection was kept and reused.
  EXPECT_EQ(again.header.get("X-Peer"), good.header.get("X-Peer")) << "the kept TLS connection was not reused";

  LocalServer otherName(echo, tlsConfig("other.pem"));
  // The chain verifies against the trusted CA, but other.pem names only elsewhere.example, so the
  // name check for localhost must fail.
  FetchResult wrongName = runOn(loop, trusting.fetch(get(otherName.url("/x", "https", "localhost"))));
  EXPECT_THAT(wrongName.error.message(), HasSubstr("tls handshake with localhost:"));
  EXPECT_THAT(wrongName.error.message(), HasSubstr("certificate verify failed"));
  // Without the test CA, the chain itself cannot be verified.
  FetchResult unknownRoot = runOn(loop, systemRootsOnly.fetch(get(upstream.url("/x", "https", "localhost"))));
  EXPECT_THAT(unknownRoot.error.message(), HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace torvane::http
