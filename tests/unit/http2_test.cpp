// HTTP/2 on the TLS listener, driven by real clients: curl, nghttp and
// h2load for whole exchanges, and the h2 package (http2_frames.py) where a
// test needs exact frames.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "http/http.hpp"
#include "http/http2_memory.hpp"
#include "http/http2_session.hpp"
#include "tests/support/local_server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = torvane::http;
using torvane::Error;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- what the handler does -------------------------------------------------------

// Observed by the tests; written on the server's thread.
struct Observed {
  std::atomic<std::uint64_t> streamed{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> bodyReadErrors{0};
  std::atomic<int> waiting{0};
  std::atomic<int> holding{0};
  std::atomic<int> mostHolding{0};
  // What the last "/echo?whole" read and how its write of it ended.
  std::atomic<std::uint64_t> wholeHeld{0};
  std::atomic<int> wholeWriteFailed{-1};
};

Observed observed;
// Handlers waiting in /wait; touched only on the server's one thread.
std::vector<asio::steady_timer*> gate;
// Handlers held in /hold, which ignore cancellation as a script that sleeps does.
std::vector<asio::steady_timer*> holdGate;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

std::uint64_t queryNumber(std::string_view query, std::string_view key, std::uint64_t fallback) {
  std::string needle = std::string(key) + "=";
  std::size_t at = query.find(needle);
  if (at == std::string_view::npos) return fallback;
  return std::stoull(std::string(query.substr(at + needle.size())));
}

http::Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

http::Task<void> describeRequest(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  std::string remoteHost, remotePort;
  http::splitHostPort(r.remoteAddr, remoteHost, remotePort);
  body += "method=" + r.method + "\nhost=" + r.host + "\npath=" + r.path + "\nrawPath=" + r.rawPath +
          "\nrawQuery=" + r.rawQuery + "\nrequestUri=" + r.requestUri + "\nremoteHost=" + remoteHost +
          "\nlocal=" + r.localAddr + "\ntls=" + (r.tls ? "true" : "false") +
          "\ncontentLength=" + std::to_string(r.contentLength) + "\n";
  std::vector<std::string> fields;
  for (const auto& f : r.header.fields()) fields.push_back(f.key + ": " + f.value);
  std::sort(fields.begin(), fields.end());
  for (const auto& f : fields) body += "header " + f + "\n";
  char buf[4096];
  std::uint64_t total = 0;
  for (;;) {
    http::BodyRead got = co_await r.readBody(buf);
    if (got.error || got.bytes == 0) break;
    total += got.bytes;
  }
  body += "bodyBytes=" + std::to_string(total) + "\n";
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  co_await w.write(body);
}

http::Task<void> testHandler(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  if (p == "/small") {
    co_await w.write("<html><body>small</body></html>");
  } else if (p == "/large") {
    for (int i = 0; i < 10; ++i) co_await w.write(std::string(10 * 1024, static_cast<char>('a' + i)));
  } else if (p == "/declared") {
    w.header().set("Content-Length", "5");
    co_await w.write("hello");
  } else if (p == "/badlength") {
    // Above 2^63: no length at all, so the body goes out without one.
    w.header().set("Content-Length", "9999999999999999999");
    co_await w.write(std::string(40000, 'b'));
  } else if (p == "/short") {
    w.header().set("Content-Length", "100");
    co_await w.write("only this");
    co_await w.flush();
  } else if (p == "/empty204") {
    w.writeHeader(204);
  } else if (p == "/notmod") {
    w.header().set("ETag", "\"v1\"");
    w.writeHeader(304);
  } else if (p == "/proto") {
    co_await w.write(r.proto);
  } else if (p == "/info") {
    co_await describeRequest(w, r);
  } else if (p == "/echo") {
    // With "?whole" the answer begins only once the whole body has been read.
    const bool whole = r.rawQuery == "whole";
    std::string held;
    char buf[16384];
    for (;;) {
      http::BodyRead got = co_await r.readBody(buf);
      if (got.error && whole) {  // told apart from an answer the client lost
        w.writeHeader(500);
        co_await w.write("body read failed after " + std::to_string(held.size()) + " bytes: " + got.error.message());
        co_return;
      }
      if (got.error || got.bytes == 0) break;
      if (whole) {
        held.append(buf, got.bytes);
      } else if (co_await w.write(std::string_view(buf, got.bytes))) {
        break;
      }
    }
    if (whole) {
      observed.wholeHeld = held.size();
      observed.wholeWriteFailed = static_cast<bool>(co_await w.write(held));
    }
  } else if (p == "/bodyread") {
    char buf[4096];
    std::uint64_t total = 0;
    for (;;) {
      http::BodyRead got = co_await r.readBody(buf);
      if (got.error) {
        ++observed.bodyReadErrors;
        co_return;
      }
      if (got.bytes == 0) break;
      total += got.bytes;
    }
    co_await w.write("read " + std::to_string(total));
  } else if (p == "/limit") {
    r.limitBody(10);
    char buf[4096];
    for (;;) {
      http::BodyRead got = co_await r.readBody(buf);
      if (got.error) {
        co_await http::replyError(w, 413, got.error.message());
        co_return;
      }
      if (got.bytes == 0) break;
    }
    co_await w.write("fits");
  } else if (p == "/stream") {
    std::uint64_t size = queryNumber(r.rawQuery, "size", 1 << 20);
    std::uint64_t chunk = queryNumber(r.rawQuery, "chunk", 65536);
    std::uint64_t pause = queryNumber(r.rawQuery, "pause", 0);
    std::string all = pattern(size);
    observed.streamed = 0;
    for (std::uint64_t at = 0; at < size; at += chunk) {
      std::string_view piece = std::string_view(all).substr(at, chunk);
      if (co_await w.write(piece)) co_return;
      observed.streamed += piece.size();
      if (pause > 0) co_await sleepFor(std::chrono::milliseconds(pause));
    }
  } else if (p == "/progress") {
    co_await w.write(std::to_string(observed.streamed.load()));
  } else if (p == "/wait") {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    bool cancelled = false;
    r.cancellation().onCancel([&] {
      cancelled = true;
      ++observed.cancelled;
      timer.cancel();
    });
    gate.push_back(&timer);
    ++observed.waiting;
    co_await timer.async_wait(kTuple);
    std::erase(gate, &timer);
    --observed.waiting;
    if (!cancelled) co_await w.write("released");
  } else if (p == "/hold") {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    holdGate.push_back(&timer);
    int now = ++observed.holding;
    observed.mostHolding = std::max(observed.mostHolding.load(), now);
    co_await timer.async_wait(kTuple);
    std::erase(holdGate, &timer);
    --observed.holding;
    co_await w.write("held");
  } else if (p == "/release-holds") {
    for (auto* t : holdGate) t->cancel();
    co_await w.write("ok");
  } else if (p == "/release") {
    for (auto* t : gate) t->cancel();
    co_await w.write("ok");
  } else if (p == "/abort") {
    co_await w.write(std::string(20000, 'z'));
    co_await w.flush();
    co_await sleepFor(std::chrono::milliseconds(100));
    w.abort();
  } else if (p == "/hijack") {
    http::HijackResult taken = co_await w.hijack();
    if (taken.error) {
      co_await http::replyError(w, 500, taken.error.message());
    } else {
      taken.connection->close();
    }
  } else if (p == "/headers") {
    co_await w.write("fields=" + std::to_string(r.header.fields().size()));
  } else if (p == "/forbidden") {
    for (auto [k, v] : {std::pair{"Connection", "close"}, {"Keep-Alive", "timeout=5"}, {"Transfer-Encoding", "chunked"},
                        {"Upgrade", "h2c"}, {"Proxy-Connection", "close"}, {"X-Ok", "a\r\nb"}}) {
      w.header().set(k, v);
    }
    co_await w.write("ok");
  } else {
    co_await http::replyError(w, 404, "404 page not found");
  }
}

// ---- the server --------------------------------------------------------------------

// A self-signed P-256 certificate for "localhost", made in memory.
struct TestCertificate {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();

  TestCertificate() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

using torvane::testsupport::freePort;

class TestServer {
 public:
  explicit TestServer(std::chrono::seconds read, std::chrono::seconds write, std::chrono::seconds idle)
      : engine_(1) {
    http::ListenerConfig c;
    c.name = "test";
    c.port = freePort();
    c.loopbackOnly = true;
    c.tls = true;
    c.readTimeout = read;
    c.writeTimeout = write;
    c.idleTimeout = idle;
    c.selectCertificate = [this](ssl_st* ssl, const char*) -> std::string {
      if (SSL_use_certificate(ssl, cert_.cert) != 1 || SSL_use_PrivateKey(ssl, cert_.key) != 1) return "no certificate";
      return {};
    };
    Error e = http::enableHttp2(c);
    EXPECT_FALSE(e) << e.message();
    e = http::listen(engine_, c, testHandler, nullptr);
    EXPECT_FALSE(e) << e.message();
    port = c.port;
    thread_ = std::thread([this] { engine_.run(); });
  }
  ~TestServer() {
    engine_.loop(0).stop();
    thread_.join();
  }

  std::uint16_t port = 0;

  // By address for nghttp and h2load, which would try ::1 for "localhost" first.
  // Quoted for the shell.
  std::string url(std::string_view path) const {
    return "'https://127.0.0.1:" + std::to_string(port) + std::string(path) + "'";
  }

 private:
  TestCertificate cert_;
  http::Engine engine_;
  std::thread thread_;
};

// ---- running the clients -----------------------------------------------------------

struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::string& command) {
  Ran r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Ran frames(const TestServer& s, const std::string& scenario, const std::string& args = "") {
  return run("/usr/bin/python3 " HTTP2_FRAMES_SCRIPT " " + scenario + " " + std::to_string(s.port) + " " + args);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An answer as curl received it, with the fields that belong to one
// connection's framing left out: those are the only allowed differences
// between HTTP/1.1 and HTTP/2.
struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> fields;
  std::string body;
  std::string version;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/http2-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { run("rm -rf " + path); }
  std::string path;
};

Answer curl(const TestServer& s, const std::string& protocol, const std::string& path, const std::string& extra = "") {
  TempDir dir;
  std::string cmd = "curl -sk " + protocol + " --resolve localhost:" + std::to_string(s.port) +
                    ":127.0.0.1 -D " + dir.path + "/head -o " + dir.path + "/body -w '%{http_version}' " + extra +
                    " 'https://localhost:" + std::to_string(s.port) + path + "'";
  Ran r = run(cmd);
  Answer a;
  a.version = r.out;
  std::istringstream head(readFile(dir.path + "/head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {
      a.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      a.fields.clear();  // a later head (after 100 Continue) replaces the earlier
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "date" || name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
    a.fields.emplace(name, std::string(torvane::trimSpace(line.substr(colon + 1))));
  }
  // With -I curl writes the head where the body would go.
  if (!contains(extra, "-I")) a.body = readFile(dir.path + "/body");
  return a;
}

// The server most tests share. Its time-outs are far beyond anything a test
// waits for: 10 MiB going up and down through the sanitizers on a loaded
// machine can take longer than the listeners' usual 10 s to read a request or
// 30 s to answer it, and a stream cut by a time-out would fail a test that is
// about something else. The time-outs themselves are tested on a server of
// their own.
TestServer& server() {
  static TestServer s(std::chrono::seconds(300), std::chrono::seconds(300), std::chrono::seconds(300));
  return s;
}

// ---- the tests ---------------------------------------------------------------------

// ---- the memory a session's nghttp2 works in ----------------------------------------

TEST(Http2Memory, BlocksAreReusedAndKeepTheirBytesWhenTheyGrow) {
  torvane::http::detail::Http2Memory memory;
  nghttp2_mem& mem = *memory.allocator();
  void* self = mem.mem_user_data;

  // A freed block comes back for the next request of a size it holds,
  // zeroed when asked for that way.
  void* dirty = mem.malloc(200, self);
  std::memset(dirty, 0xab, 200);
  mem.free(dirty, self);
  auto* clean = static_cast<unsigned char*>(mem.calloc(20, 10, self));
  EXPECT_EQ(clean, dirty);
  EXPECT_TRUE(std::all_of(clean, clean + 200, [](unsigned char c) { return c == 0; }));
  mem.free(clean, self);

  // Growing keeps the bytes: within a block, into a larger one, from a
  // kept block to a heap block and between heap blocks.
  struct Growth {
    std::size_t from, to;
  } growths[] = {{10, 120}, {100, 300}, {1000, 5000}, {3000, 9000}};
  for (const Growth& g : growths) {
    auto* p = static_cast<unsigned char*>(mem.malloc(g.from, self));
    for (std::size_t i = 0; i < g.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
    auto* q = static_cast<unsigned char*>(mem.realloc(p, g.to, self));
    ASSERT_NE(q, nullptr);
    for (std::size_t i = 0; i < g.from; ++i) ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << g.from << " to " << g.to;
    mem.free(q, self);
  }

}

TEST(Http2, SameAnswerAsHttp11ForTheSameHandler) {
  TempDir dir;
  std::string upload = dir.path + "/upload";
  std::ofstream(upload, std::ios::binary) << pattern(300000);
  struct Case {
    std::string path;
    std::string extra;
  } cases[] = {
      {"/small", ""},
      {"/large", ""},
      {"/declared", ""},
      {"/badlength", ""},
      {"/empty204", ""},
      {"/notmod", ""},
      {"/small", "-I"},
      {"/info?a=1&b=%41", "-H 'X-Multi: one' -H 'X-Multi: two' -H 'Cookie: a=1' -H 'Host: other.example:8443'"},
      {"/info", "-H 'Expect:' --data-binary @" + upload},
      {"/echo", "-H 'Expect:' --data-binary @" + upload},
      // A body that the client has sent whole before the answer: curl 7.88
      // drops an answer followed by RST_STREAM NO_ERROR while it still uploads.
      {"/limit", "--data-binary 0123456789abcdef"},
      {"/missing", ""},
      {"/a%00b", ""},
      {"/a%zzb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.extra);
    Answer h1 = curl(server(), "--http1.1", c.path, c.extra);
    Answer h2 = curl(server(), "--http2", c.path, c.extra);
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.version, "2");
    EXPECT_NE(h2.status, 0);
    EXPECT_EQ(h1.status, h2.status);
    EXPECT_EQ(h1.fields, h2.fields);
    EXPECT_EQ(h1.body, h2.body);
  }
}

TEST(Http2, AnswerFieldsFollowTheWriterRules) {
  Answer small = curl(server(), "--http2", "/small");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.fields.find("content-type")->second, "text/html; charset=utf-8");
  EXPECT_EQ(small.fields.find("content-length")->second, "31");
  Answer large = curl(server(), "--http2", "/large");
  EXPECT_EQ(large.body.size(), 102400u);
  EXPECT_EQ(large.fields.count("content-length"), 0u);
  EXPECT_EQ(large.fields.find("content-type")->second, "text/plain; charset=utf-8");
  Answer head = curl(server(), "--http2", "/small", "-I");
  EXPECT_EQ(head.fields.find("content-length")->second, "31");
  EXPECT_TRUE(head.body.empty());
  Answer info = curl(server(), "--http2", "/info?q=1", "-H 'Cookie: a=1' -H 'Cookie: b=2'");
  EXPECT_TRUE(contains(info.body, "host=localhost:" + std::to_string(server().port) + "\n")) << info.body;
  EXPECT_TRUE(contains(info.body, "tls=true\n"));
  EXPECT_TRUE(contains(info.body, "remoteHost=127.0.0.1\n"));
  EXPECT_TRUE(contains(info.body, "local=127.0.0.1:" + std::to_string(server().port) + "\n"));
  EXPECT_TRUE(contains(info.body, "contentLength=0\n"));
  EXPECT_TRUE(contains(info.body, "header Cookie: a=1; b=2\n")) << info.body;
  EXPECT_EQ(curl(server(), "--http2", "/proto").body, "HTTP/2.0");
}

TEST(Http2, OnlyOfferedOverTls) {
  http::ListenerConfig plain;
  EXPECT_TRUE(http::enableHttp2(plain));
  EXPECT_FALSE(plain.offerHttp2);
}

TEST(Http2, HijackIsNotSupported) {
  Answer a = curl(server(), "--http2", "/hijack");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, std::string(http::kHijackNotSupported) + "\n");
}

TEST(Http2, LargeBodiesBothWays) {
  TempDir dir;
  std::string upload = dir.path + "/upload";
  std::ofstream(upload, std::ios::binary) << pattern(10 << 20);
  ASSERT_EQ(readFile(upload).size(), std::size_t(10) << 20);
  // Up, answered once the body is read whole. nghttp, not curl: curl 7.88
  // now and then drops every DATA frame of an answer that comes while it
  // finishes a large upload and reports a complete, empty answer, although
  // the server framed each byte and closed the stream cleanly.
  Ran whole = run("nghttp -d " + upload + " " + server().url("/echo?whole") + " | cmp - " + upload + " && echo same");
  EXPECT_TRUE(contains(whole.out, "same")) << whole.out << "; the handler held " << observed.wholeHeld
                                           << " bytes, its write failed: " << observed.wholeWriteFailed;
  // Both ways at once: the answer streams back while the body still arrives.
  Ran echoed = run("nghttp -d " + upload + " " + server().url("/echo") + " | cmp - " + upload + " && echo same");
  EXPECT_TRUE(contains(echoed.out, "same")) << echoed.out;
  // A slow stream of 10 MiB beside small requests on the same connection.
  Ran r = run("nghttp -n -s " + server().url("/stream?size=10485760&chunk=262144&pause=20") + " " +
              server().url("/small") + " " + server().url("/large"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "200   31 /small") && contains(r.out, "200 100K /large") && contains(r.out, "200  10M /stream"))
      << r.out;
  Ran got = run("nghttp " + server().url("/stream?size=10485760&chunk=100000") + " | cmp - " + upload + " && echo same");
  EXPECT_TRUE(contains(got.out, "same")) << got.out;
}

TEST(Http2, ManyConcurrentStreams) {
  Ran r = run("h2load -n 4000 -c 4 -m 20 " + server().url("/small"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "4000 succeeded")) << r.out;
  EXPECT_TRUE(contains(r.out, "status codes: 4000 2xx")) << r.out;
  // Every stream of these uploads its body while the others answer.
  Ran echo = run("h2load -n 200 -c 2 -m 50 -d " HTTP2_FRAMES_SCRIPT " " + server().url("/echo"));
  EXPECT_TRUE(contains(echo.out, "200 succeeded")) << echo.out;
}

TEST(Http2, SlowHandlerDoesNotStallTheConnection) {
  Ran r = frames(server(), "concurrent");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "fast done while slow open True")) << r.out;
  EXPECT_TRUE(contains(r.out, "slow status 200")) << r.out;
}

TEST(Http2, ZeroWindowMakesTheWriterWait) {
  Ran r = frames(server(), "zero-window", std::to_string(10 << 20));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "data before window 0\n")) << r.out;
  std::size_t at = r.out.find("stalled at ");
  ASSERT_NE(at, std::string::npos);
  std::uint64_t stalled = std::stoull(r.out.substr(at + 11));
  EXPECT_GT(stalled, 0u);
  EXPECT_LE(stalled, 256u * 1024) << "the handler queued far more than the window allows";
  EXPECT_TRUE(contains(r.out, "received 10485760\npattern ok True")) << r.out;
}

TEST(Http2, UnreadBodyHoldsOnlyItsOwnStream) {
  Ran r = frames(server(), "unread-body");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "stuck window 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "echo ok True\nstuck window after 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "stuck status 200")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7) << r.out;
  EXPECT_FALSE(contains(r.out, "echo again False")) << r.out;
}

TEST(Http2, TrailersAndBodiesWithoutLength) {
  Ran r = frames(server(), "trailers");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "status 200\nbody hello world\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "contentLength=-1")) << r.out;
}

TEST(Http2, ExpectContinueAnsweredAtTheFirstRead) {
  Ran r = frames(server(), "expect-continue");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "interim 100\nstatus 200 body after continue")) << r.out;
}

TEST(Http2, HeaderListLimits) {
  struct Case {
    int count;
    int size;
    std::string expect;
  } cases[] = {
      {60, 16000, "status 200\nbody fields=60"},      // about 940 KiB in many fields: within the 1 MiB list
      {80, 16000, "status 431"},                      // beyond the list limit
      {1, 70000, "goaway COMPRESSION_ERROR"},         // one field over nghttp2's 64 KiB field limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Ran r = frames(server(), "header-list", std::to_string(c.count) + " " + std::to_string(c.size));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, c.expect)) << r.out;
  }
}

TEST(Http2, SettingsAndPing) {
  Ran r = frames(server(), "settings");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "max_header_list_size 1048576\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "max_concurrent_streams 250\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ping acknowledged")) << r.out;
}

TEST(Http2, BadPrefaceClosesWithGoaway) {
  Ran r = frames(server(), "bad-preface");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "closed\ngoaway PROTOCOL_ERROR")) << r.out;
  EXPECT_EQ(curl(server(), "--http2", "/small").status, 200);
}

TEST(Http2, ResetMidBodyFailsTheReadAndKeepsTheConnection) {
  int before = observed.bodyReadErrors;
  Ran r = frames(server(), "reset-mid-body");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "next status 200")) << r.out;
  for (int i = 0; i < 500 && observed.bodyReadErrors == before; ++i) usleep(10000);
  EXPECT_EQ(observed.bodyReadErrors, before + 1);
}

TEST(Http2, ClientGoneCancelsTheRequest) {
  for (std::string how : {"reset", "close"}) {
    SCOPED_TRACE(how);
    int before = observed.cancelled;
    Ran r = frames(server(), "gone", how);
    ASSERT_EQ(r.status, 0) << r.out;
    if (how == "reset") {
      EXPECT_TRUE(contains(r.out, "other status 200")) << r.out;
    }
    for (int i = 0; i < 500 && observed.cancelled == before; ++i) usleep(10000);
    EXPECT_EQ(observed.cancelled, before + 1);
  }
  for (int i = 0; i < 500 && observed.waiting > 0; ++i) usleep(10000);
  EXPECT_EQ(observed.waiting, 0);
}

// HEADERS and RST_STREAM at once, over and over: the handlers of reset
// streams still count against the stream limit until they return, and the
// client is sent away with ENHANCE_YOUR_CALM long before nghttp2's own guard.
TEST(Http2, RapidResetsKeepRunningHandlersBounded) {
  Ran r = frames(server(), "rapid-reset", "400");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "refused some True")) << r.out;
  EXPECT_TRUE(contains(r.out, "goaway ENHANCE_YOUR_CALM")) << r.out;
  EXPECT_TRUE(contains(r.out, "other status 200")) << r.out;
  EXPECT_TRUE(contains(r.out, "released 200")) << r.out;
  EXPECT_GT(observed.mostHolding, 0);
  EXPECT_LE(observed.mostHolding, 250);
  for (int i = 0; i < 500 && observed.holding > 0; ++i) usleep(10000);
  EXPECT_EQ(observed.holding, 0);
}

TEST(Http2, AbortResetsTheStream) {
  Ran r = frames(server(), "abort");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "received some True\nended False reset INTERNAL_ERROR")) << r.out;
  // Fewer bytes than the declared length are not passed off as a whole body.
  Ran c = run("curl -sk --http2 " + server().url("/short") + " -o /dev/null");
  EXPECT_NE(c.status, 0);
}

TEST(Http2, ConnectionFieldsNeverSent) {
  Ran r = frames(server(), "forbidden-headers");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "status 200\nnames content-length,content-type,date,x-ok\nx-ok a  b")) << r.out;
}

TEST(Http2, TimeOutsOfTheListener) {
  TestServer quick(std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(1));
  Ran idle = frames(quick, "idle");
  EXPECT_TRUE(contains(idle.out, "goaway NO_ERROR\nclosed True")) << idle.out;
  Ran read = frames(quick, "read-timeout");
  EXPECT_TRUE(contains(read.out, "reset CANCEL\nother status 200")) << read.out;
}

// ---- a failure inside nghttp2's callbacks --------------------------------------------

// A client session in memory: the test hands its frames to a server session
// and the server's frames back to it, which keeps the answers it reads.
class MemoryClient {
 public:
  struct Answer {
    std::map<std::string, std::string> fields;
    std::size_t fieldsReceived = 0;  // beside fields, which keeps one of each name
    std::string body;
    bool ended = false;
  };

  MemoryClient() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* self) {
          Answer& answer = static_cast<MemoryClient*>(self)->answers_[frame->hd.stream_id];
          ++answer.fieldsReceived;
          answer.fields.emplace(std::string(reinterpret_cast<const char*>(name), nameLength),
                                std::string(reinterpret_cast<const char*>(value), valueLength));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length, void* self) {
          static_cast<MemoryClient*>(self)->answers_[id].body.append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
          static_cast<MemoryClient*>(self)->answers_[id].ended = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~MemoryClient() { nghttp2_session_del(session_); }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // A POST whose body has not ended: its HEADERS frame goes without END_STREAM.
  void startPost() {
    nghttp2_nv head[] = {field(":method", "POST"), field(":scheme", "https"), field(":path", "/upload"),
                         field(":authority", "localhost")};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, head, std::size(head), nullptr);
  }

  // A GET with one more field; returns its stream.
  std::int32_t get(const char* path, const char* name, const char* value) {
    nghttp2_nv head[] = {field(":method", "GET"), field(":scheme", "https"), field(":path", path),
                         field(":authority", "localhost"), field(name, value)};
    return nghttp2_submit_request(session_, nullptr, head, std::size(head), nullptr, nullptr);
  }

  std::string frames() {
    std::string out;
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) out.append(reinterpret_cast<const char*>(data), n);
    return out;
  }

  void receive(std::string_view frames) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size());
  }

  const Answer& answer(std::int32_t id) { return answers_[id]; }

 private:
  static nghttp2_nv field(const char* name, const char* value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                      std::strlen(value), NGHTTP2_NV_FLAG_NONE};
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
};

// Answers at once without reading the request body.
http::Task<void> answerWithoutReading(http::ResponseWriter& w, http::Request&) { co_await w.write("done"); }

// The session's listeners are called from inside nghttp2's callbacks (a new
// request head sets a deadline; the end of an answer sent before the request
// body ended queues a reset and wakes the writer). A failure there must come
// back as the session call's error, which ends the connection, and never
// unwind through nghttp2, which is C.
TEST(Http2Session, AFailureInsideACallbackEndsOnlyTheConnection) {
  enum class Where { kRequestHead, kAnswerEnd };
  for (Where where : {Where::kRequestHead, Where::kAnswerEnd}) {
    SCOPED_TRACE(where == Where::kRequestHead ? "request head" : "answer end");
    asio::io_context io;
    auto shared = std::make_shared<http::detail::ListenerShared>();
    shared->config.tls = true;
    shared->handler = answerWithoutReading;
    Error error;
    auto session = http::detail::Http2Session::create(io.get_executor(), shared, "192.0.2.1:4000", "192.0.2.2:443", error);
    ASSERT_TRUE(session) << error.message();
    bool armed = false;
    auto failWhenArmed = [&armed] {
      if (armed) throw std::runtime_error("listener failed");
    };
    if (where == Where::kRequestHead) {
      session->onDeadline([failWhenArmed](auto) { failWhenArmed(); });
      armed = true;
    } else {
      session->onOutput(failWhenArmed);
    }
    MemoryClient client;
    client.startPost();
    Error received, sent;
    EXPECT_NO_THROW(received = session->receive(client.frames()));
    io.poll();  // the handler, when one was started, answers
    armed = true;
    std::string out;
    EXPECT_NO_THROW(sent = session->takeOutput(out, 1 << 20));
    if (where == Where::kRequestHead) {
      EXPECT_TRUE(received);
    } else {
      EXPECT_FALSE(received) << received.message();
      EXPECT_TRUE(sent);
    }
    session->connectionLost();
    io.poll();
  }
}

// ---- streams one after the other on one connection ---------------------------------

// The writers the handler below answered through, in order.
std::vector<const void*> writersSeen;

// "/first" leaves what a later stream must not inherit: an answer field, a
// body, and a request field it read. "/second" tells which fields it got.
http::Task<void> answerFirstOrSecond(http::ResponseWriter& w, http::Request& r) {
  writersSeen.push_back(&w);
  if (r.path == "/first") {
    w.header().set("X-First", std::string(r.header.get("X-Only-First")));
    co_await w.write(std::string(3000, 'f'));
    co_return;
  }
  std::string seen;
  for (const http::Header::Field& f : r.header.fields()) seen += f.key + "=" + f.value + ";";
  co_await w.write(seen);
}

// A server session and the client in memory that talks to it, one exchange
// at a time.
struct SessionInMemory {
  asio::io_context io;
  std::shared_ptr<http::detail::Http2Session> session;
  MemoryClient client;

  explicit SessionInMemory(decltype(http::detail::ListenerShared::handler) handler) {
    auto shared = std::make_shared<http::detail::ListenerShared>();
    shared->config.tls = true;
    shared->handler = std::move(handler);
    Error error;
    session = http::detail::Http2Session::create(io.get_executor(), shared, "192.0.2.1:4000", "192.0.2.2:443", error);
    EXPECT_TRUE(session) << error.message();
  }
  ~SessionInMemory() {
    if (!session) return;
    session->connectionLost();
    runReady();
  }

  // The context runs out of work after each exchange: it must be restarted.
  void runReady() {
    io.restart();
    io.poll();
  }

  MemoryClient::Answer exchange(std::int32_t id) {
    EXPECT_FALSE(session->receive(client.frames()));
    runReady();
    std::string out;
    EXPECT_FALSE(session->takeOutput(out, 1 << 20));
    client.receive(out);
    runReady();
    return client.answer(id);
  }
};

// A session builds each new stream in the memory of one that ended, with the
// buffers it grew: nothing of the earlier request or answer may show in the
// later one.
TEST(Http2Session, ALaterStreamInheritsNothingFromAnEarlierOne) {
  SessionInMemory pair(answerFirstOrSecond);
  ASSERT_TRUE(pair.session);
  MemoryClient& client = pair.client;
  auto exchange = [&pair](std::int32_t id) { return pair.exchange(id); };
  writersSeen.clear();
  MemoryClient::Answer first = exchange(client.get("/first", "x-only-first", "secret"));
  MemoryClient::Answer second = exchange(client.get("/second", "x-only-second", "mine"));
  ASSERT_TRUE(first.ended && second.ended);
  EXPECT_EQ(first.fields["x-first"], "secret");
  EXPECT_EQ(first.body, std::string(3000, 'f'));
  EXPECT_EQ(second.fields.count("x-first"), 0u);
  EXPECT_EQ(second.fields["content-length"], std::to_string(second.body.size()));
  EXPECT_EQ(second.body, "X-Only-Second=mine;");
  // Otherwise this test would not show what it claims.
  ASSERT_EQ(writersSeen.size(), 2u);
  EXPECT_EQ(writersSeen[0], writersSeen[1]) << "the second stream was not built where the first one was";
}

// Answer fields whose names or values need mending on the way out, each
// with what the client must see (nothing for a field that is not sent).
struct MendedField {
  std::string name, value;
  const char* sentName;
  std::string sentValue;
};
const MendedField kMendedFields[] = {
    {"X-Upper-Case-Name-Longer-Than-Eight", "v", "x-upper-case-name-longer-than-eight", "v"},
    {"X-Short", "a\r\nb", "x-short", "a  b"},
    {"X-Long", "0123456789\r\nabcdefgh", "x-long", "0123456789  abcdefgh"},
    {"X-Last-Eight", "abcdefghijklmnop\nz", "x-last-eight", "abcdefghijklmnop z"},
    {"X-Nul", std::string("abcdefgh\0ijklmnop", 17), "x-nul", "abcdefgh ijklmnop"},
    {"X-Lone-Cr", "abcdefghij\rklmnop", "x-lone-cr", "abcdefghij klmnop"},
    {"X-Tab-And-Eight-Bit", "tab\there and \xc3\xa9 \xff stay", "x-tab-and-eight-bit", "tab\there and \xc3\xa9 \xff stay"},
    {"X-Clean", "a value of more than eight bytes", "x-clean", "a value of more than eight bytes"},
    {"Bad Name", "dropped", nullptr, ""},
    {"X-After-Bad", "kept", "x-after-bad", "kept"},
    {"cACHE-cONTROL", "no-store", "cache-control", "no-store"},
    {"X-XSS-PROTECTION", "1;\r\nmode=block", "x-xss-protection", "1;  mode=block"},
    {"kEEP-aLIVE", "timeout=5", nullptr, ""},
    {"dATE", "Mon, 01 Jan 2001 00:00:00 GMT", "date", "Mon, 01 Jan 2001 00:00:00 GMT"},
};

http::Task<void> answerMendedFields(http::ResponseWriter& w, http::Request&) {
  for (const MendedField& f : kMendedFields) w.header().add(f.name, f.value);
  co_await w.write("ok");
}

TEST(Http2Session, AnswerFieldNamesGoOutInLowerCaseAndValuesWithoutLineBreaks) {
  SessionInMemory pair(answerMendedFields);
  ASSERT_TRUE(pair.session);
  MemoryClient::Answer answer = pair.exchange(pair.client.get("/", "x-n", "1"));
  ASSERT_TRUE(answer.ended);
  std::size_t sent = 0;
  for (const MendedField& f : kMendedFields) {
    SCOPED_TRACE(f.name);
    if (f.sentName == nullptr) continue;
    ++sent;
    ASSERT_EQ(answer.fields.count(f.sentName), 1u);
    EXPECT_EQ(answer.fields.at(f.sentName), f.sentValue);
  }
  // Beside them only what every answer carries (the date is the handler's),
  // and no name twice.
  EXPECT_EQ(answer.fields.size(), sent + 3);
  EXPECT_EQ(answer.fieldsReceived, answer.fields.size());
  for (const char* name : {":status", "content-type"}) EXPECT_EQ(answer.fields.count(name), 1u) << name;
  EXPECT_EQ(answer.fields.at("content-length"), "2");
  EXPECT_EQ(answer.body, "ok");
}

http::Task<void> answerSixtyThousandBytes(http::ResponseWriter& w, http::Request&) {
  co_await w.write(std::string(60000, 'b'));
}

// Body frames go out straight from the stream's buffer; a batch still ends
// about where its limit asks, with the rest left for the next one.
TEST(Http2Session, OutputBatchesStopNearTheirLimit) {
  SessionInMemory pair(answerSixtyThousandBytes);
  ASSERT_TRUE(pair.session);
  std::int32_t id = pair.client.get("/", "x-n", "1");
  EXPECT_FALSE(pair.session->receive(pair.client.frames()));
  pair.runReady();
  constexpr std::size_t kLimit = 20000;
  std::size_t batches = 0;
  for (std::string out;; ++batches) {
    out.clear();
    EXPECT_FALSE(pair.session->takeOutput(out, kLimit));
    if (out.empty()) break;
    EXPECT_LT(out.size(), kLimit + 16384 + 9) << "batch " << batches;
    pair.client.receive(out);
    pair.runReady();
  }
  EXPECT_GE(batches, 2u);
  EXPECT_TRUE(pair.client.answer(id).ended);
  EXPECT_EQ(pair.client.answer(id).body, std::string(60000, 'b'));
}

// nghttp2 keeps no stream once it has closed: a server would otherwise keep
// up to the stream limit of them, only so that priorities may still name
// them, which a busy connection pays for in memory and in an allocation for
// every new stream.
TEST(Http2Session, ClosedStreamsAreNotKept) {
  SessionInMemory pair(answerWithoutReading);
  ASSERT_TRUE(pair.session);
  std::int32_t first = pair.client.get("/first", "x-n", "1");
  ASSERT_TRUE(pair.exchange(first).ended);
  std::int32_t second = pair.client.get("/second", "x-n", "2");
  ASSERT_TRUE(pair.exchange(second).ended);
  EXPECT_EQ(nghttp2_session_find_stream(pair.session->native(), first), nullptr);
  EXPECT_EQ(nghttp2_session_find_stream(pair.session->native(), second), nullptr);
}

}  // namespace
