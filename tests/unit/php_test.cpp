// The PHP gateway: finding the script in a path, and whole requests through a
// real php8.2-fpm master (three pools under the owner, shared and 7.4 socket
// names) or through a small fake FastCGI application for the answers no real
// pool gives.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/core.hpp"
#include "php/internal.hpp"
#include "php/php.hpp"

namespace torvane::php {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
// Makes an awaited operation return its error code in a tuple instead of throwing. The fake
// application can then stop quietly when the other end closes.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Creates missing parent directories first, so callers can name nested paths such as
// lib.php/index.php directly.
void writeFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns an empty string if mkdtemp fails. mkdtemp creates the directory with mode 0700, so it is
// widened to 0755 to let other processes read and search the tree.
std::string makeTempDir(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  fs::permissions(pattern, fs::perms(0755));
  return pattern;
}

// ---- extractPHPFileAndPathInfo ----------------------------------------------

TEST(ExtractScript, SplitsPathIntoScriptAndPathInfo) {
  // lib.php is a directory holding index.php, dir.php is a directory with nothing below it, and
  // outside.php sits beside the root rather than in it.
  std::string base = makeTempDir("php-extract");
  std::string root = base + "/www";
  for (const char* file : {"app.php", "x.php", "index.php", "lib.php/index.php", "sub/page.php", "UPPER.PHP"}) {
    writeFile(root + "/" + file, "<?php\n");
  }
  writeFile(base + "/outside.php", "<?php\n");
  fs::create_directories(root + "/dir.php");

  struct Case {
    std::string path, script, pathInfo;
  };
  // The script is the first prefix ending in lowercase .php that names a regular file below the
  // root. That prefix is cleaned of repeated slashes and dot segments, and .. is stopped at the
  // root. The rest of the path, kept as written, is the path info. An uppercase extension, a
  // directory, a missing file or a file outside the root gives an empty split. Example:
  // /app.php/x.php/y stops at /app.php, leaving /x.php/y.
  const Case cases[] = {
      {"/app.php", "/app.php", ""},
      {"/app.php/x.php/y", "/app.php", "/x.php/y"},
      {"/lib.php/index.php", "/lib.php/index.php", ""},
      {"/index.php/", "/index.php", "/"},
      {"/index.php//a", "/index.php", "//a"},
      {"/index.php/foo/bar", "/index.php", "/foo/bar"},
      {"//sub///page.php", "/sub/page.php", ""},
      {"/a/../app.php", "/app.php", ""},
      {"/../../app.php", "/app.php", ""},
      {"/../outside.php", "", ""},
      {"/../www/../outside.php", "", ""},
      {"/UPPER.PHP", "", ""},
      {"/app.PHP/x", "", ""},
      {"/dir.php/nothing", "", ""},
      {"/missing.php/x", "", ""},
      {"/", "", ""},
      {"", "", ""},
  };
  // The same below a root written with a trailing slash.
  for (const std::string& rootAsWritten : {root, root + "/"}) {
    for (const Case& c : cases) {
      ScriptSplit split = extractPHPFileAndPathInfo(c.path, rootAsWritten);
      EXPECT_EQ(split.scriptPath, c.script) << c.path << " below " << rootAsWritten;
      EXPECT_EQ(split.pathInfo, c.pathInfo) << c.path << " below " << rootAsWritten;
    }
  }
  fs::remove_all(base);
}

// ---- fakes for the server's side ---------------------------------------------

// A body served in pieces, announced or of unknown length.
class StringBody final : public http::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  // Hands out at most 7000 bytes per call, so the gateway has to loop over reads. Once everything
  // is out, each further call returns zero bytes and no error.
  http::Task<http::BodyRead> read(std::span<char> into) override {
    // Example: 20000 bytes come out as 7000, 7000 and 6000, then 0.
    std::size_t n = std::min({into.size(), data_.size() - at_, std::size_t{7000}});
    std::copy_n(data_.data() + at_, n, into.data());
    at_ += n;
    co_return http::BodyRead{n, {}};
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

// Holds back what is written until a flush or the end, as the real writer
// holds back a small body; a flush sends the head.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // The first status set is kept and later calls are ignored, until discardUnsent resets it to 0.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // A write with no status set implies 200. Bytes go to held until a flush has sent the head, and
  // to sent afterwards, so tests can tell what reached the client while body() shows both.
  http::Task<Error> write(std::string_view data) override {
    if (aborted) co_return Error("aborted");
    if (status_ == 0) status_ = 200;
    (headSent_ ? sent : held).append(data);
    co_return Error();
  }
  // Sends the head and everything held, then passes the whole sent text to onFlush. Tests use that
  // callback to learn that the client has received output.
  http::Task<Error> flush() override {
    if (status_ == 0) status_ = 200;
    headSent_ = true;
    sent += held;
    held.clear();
    if (onFlush) onFlush(sent);
    co_return Error();
  }
  int status() const override { return status_; }
  bool headSent() const override { return headSent_; }
  // Resets status, header and held bytes so a fresh response can start. Once the head is out it
  // returns false and changes nothing.
  bool discardUnsent() override {
    if (headSent_) return false;
    status_ = 0;
    header_.clear();
    held.clear();
    return true;
  }
  // Only records the abort: later writes fail with an error, and flush is unaffected.
  void abort() override { aborted = true; }

  std::string body() const { return sent + held; }

  // sent is what a flush delivered to the client; held is what is still buffered.
  std::string sent, held;
  bool aborted = false;
  // Called after every flush with all the bytes sent so far.
  std::function<void(const std::string&)> onFlush;

 private:
  http::Header header_;
  int status_ = 0;
  bool headSent_ = false;
};

// One request with its response writer. done is set only when proxyPHP returns, so a run that
// leaves the loop early is caught.
struct Exchange {
  http::Request request;
  std::unique_ptr<StringBody> body;
  FakeWriter writer;
  bool done = false;

  // path, rawPath and requestUri start out equal. Tests override requestUri to give a target as
  // sent before a rewrite.
  explicit Exchange(std::string path, std::string method = "GET") {
    request.method = std::move(method);
    request.path = path;
    request.rawPath = path;
    request.requestUri = path;
    request.proto = "HTTP/1.1";
    request.host = "example.test";
    request.remoteAddr = "192.0.2.7:5555";
    request.localAddr = "198.51.100.1:80";
    // Zero means no body until setBody attaches one.
    request.contentLength = 0;
  }

  // An unannounced body has contentLength -1 and no Content-Length header. The request holds only
  // a raw pointer to the body, which the exchange owns, so the body lives as long as the exchange.
  void setBody(std::string data, bool announced) {
    request.contentLength = announced ? static_cast<std::int64_t>(data.size()) : -1;
    if (announced) request.header.set("Content-Length", std::to_string(data.size()));
    body = std::make_unique<StringBody>(std::move(data));
    request.attachBody(body.get());
  }
};

// Sets only the owner and PHP version. The pool tests show sockets being chosen by these two.
store::DomainRecord recordOf(std::string owner, std::string version) {
  store::DomainRecord record;
  record.Owner = std::move(owner);
  record.PHPVersion = std::move(version);
  return record;
}

// Awaits the whole proxied exchange, then marks it done.
awaitable<void> serve(Exchange& x, store::DomainRecord record, std::string docRoot, std::string script) {
  co_await proxyPHP(x.writer, x.request, record, docRoot, script);
  x.done = true;
}

// Gives the same lowercase hex digest that body.php prints with hash('sha256'), so large bodies
// are compared by their hash. Each byte becomes two digits, high nibble first.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

// Completion handler for co_spawn: an exception escaping a coroutine is rethrown out of run() and
// fails the test, instead of being dropped.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Log lines written while it lives (standard error goes to a file).
class LogCapture {
 public:
  // Flushes pending log output and stderr first, so earlier lines stay out of the capture. It then
  // points descriptor 2 at a temporary file and keeps a duplicate of the old descriptor to restore
  // later.
  LogCapture() {
    flushLog();
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~LogCapture() { restore(); }
  // Restores stderr before reading, so everything logged so far is flushed into the file. After
  // the first call the capture no longer grows.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Does nothing once restored, so both text() and the destructor can call it.
  void restore() {
    if (saved_ < 0) return;
    flushLog();
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// ---- the parameter block -------------------------------------------------------

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits FastCGI name-value pairs; a pair cut short ends the list with
// "<cut>".
Pairs decodePairs(std::string_view in) {
  // Reads one FastCGI length. A first byte below 128 is the length itself. Otherwise its high bit
  // marks a four-byte big-endian length with that bit cleared: bytes 80 00 01 2c give 300.
  auto size = [&in](std::size_t& out) {
    if (in.empty()) return false;
    auto b = [&in](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(in[i])); };
    if (b(0) < 128) {
      out = b(0);
      in.remove_prefix(1);
      return true;
    }
    if (in.size() < 4) return false;
    out = ((b(0) & 0x7f) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    in.remove_prefix(4);
    return true;
  };
  Pairs out;
  while (!in.empty()) {
    std::size_t n = 0, v = 0;
    // A missing length, or too few bytes left for the name and value, ends decoding with the
    // marker. A malformed block therefore shows up as a <cut> entry, not as garbled pairs.
    if (!size(n) || !size(v) || in.size() < n + v) {
      out.emplace_back("<cut>", "");
      break;
    }
    out.emplace_back(std::string(in.substr(0, n)), std::string(in.substr(n, v)));
    in.remove_prefix(n + v);
  }
  return out;
}

// The block sends what a map filled by the same assignments would send: by
// name, each name once, with its last value.
TEST(ParamBlocks, SendEachNameOnceInOrderWithItsLastValue) {
  // 130 and 300 are both over 127, which forces four-byte lengths for the name and for the value.
  const std::string longName(130, 'N'), longValue(300, 'v');
  const std::vector<Pairs> cases = {
      {},
      {{"B", "2"}, {"A", "1"}, {"AB", "3"}, {"", "empty name"}, {"E", ""}},
      {{"X", "first"}, {"Y", "y"}, {"X", "second"}, {"X", "third"}},
      {{longName, "x"}, {"M", longValue}, {longName, longValue}},
      {{"HTTP_X_FORWARDED_PROTO", "http"}, {"HTTP_HOST", "a"}, {"HTTP_X_FORWARDED_PROTO", "https"}},
      // Names alike in their first eight bytes, or shorter than eight, and
      // bytes above 0x7f, which sort after every ASCII byte.
      {{"REQUEST_URI", "1"}, {"REQUEST_METHOD", "2"}, {"REQUEST_", "3"}, {"REQUEST", "4"}, {"REQUEST_URI", "5"},
       {"\xff" "A", "6"}, {"A\xff", "7"}, {"A", "8"}, {"DOCUMENT_ROOT", "9"}, {"DOCUMENT_URI", "10"}},
  };
  // A block used for every case in turn, cleared in between, sends the same.
  detail::ParamBlock reused;
  // Each case feeds a fresh block and the one cleared, reused block in the same way. A std::map
  // filled by the same assignments gives the expected output: sorted bytewise, one entry per name,
  // with the last value kept.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    detail::ParamBlock block;
    reused.clear();
    std::map<std::string, std::string> reference;
    for (const auto& [name, value] : cases[i]) {
      // Every other row written in pieces, as the header rows are.
      for (detail::ParamBlock* b : {&block, &reused}) {
        // Alternates between set and the startName/startValue pair. The choice depends on how many
        // distinct names the map holds so far, so both ways of writing are exercised, including on
        // repeated names.
        if (reference.size() % 2) {
          b->startName().append(name);
          b->startValue().append(value);
        } else {
          b->set(name, value);
        }
      }
      reference[name] = value;
    }
    std::string want;
    // AppendParam writes the expected pairs in the same wire format, so the comparison is byte for
    // byte.
    for (const auto& [name, value] : reference) fastcgi::AppendParam(want, name, value);
    EXPECT_EQ(block.encode(), want) << "case " << i;
    EXPECT_EQ(reused.encode(), want) << "case " << i << ", reused block";
  }
}

// Rows known in advance go out among the block's own rows, in name order,
// and a row of the block replaces the preset row of its name.
TEST(ParamBlocks, PresetRowsMergeInOrderAndGiveWayToTheBlocksRows) {
  struct Case {
    Pairs preset;  // sorted by name, each name once
    Pairs rows;
  };
  const std::vector<Case> cases = {
      {{}, {{"B", "2"}, {"A", "1"}}},
      {{{"A", "1"}, {"C", "3"}}, {}},
      {{{"A", "preset"}, {"M", "m"}, {"Z", "z"}}, {{"N", "n"}, {"A", "row"}, {"B", "b"}, {"ZZ", "zz"}}},
      {{{"HTTP_HOST", "h"}, {"HTTP_X_FORWARDED_PROTO", "http"}, {"PATH_INFO", ""}},
       {{"HTTP_ACCEPT", "*/*"}, {"HTTP_X_FORWARDED_PROTO", "https"}, {"HTTP_X_FORWARDED_PROTO", "last"},
        {"HTTP_HOST", "row host"}}},
      // A preset name that is a prefix of a row's, and the reverse.
      {{{"HTTP", "1"}, {"HTTP_X_LONGER", "2"}}, {{"HTTP_", "3"}, {"HTTP_X", "4"}}},
  };
  // The map takes the presets first and the block's rows after them, so a row overrides a preset
  // of the same name. encode(preset) must then match the map's sorted order exactly.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::map<std::string, std::string> reference;
    std::vector<detail::Param> preset;
    for (const auto& [name, value] : cases[i].preset) {
      preset.emplace_back(name, value);
      reference[name] = value;
    }
    detail::ParamBlock block;
    for (const auto& [name, value] : cases[i].rows) {
      block.startName().append(name);
      block.startValue().append(value);
      reference[name] = value;
    }
    std::string want;
    for (const auto& [name, value] : reference) fastcgi::AppendParam(want, name, value);
    EXPECT_EQ(block.encode(preset), want) << "case " << i;
  }
}

// The script's file stays below the document root however the script path
// is written.
TEST(ParamBlocks, ScriptFilenameIsTheRootAndTheCleanedScriptPath) {
  // Dot segments are resolved and .. segments stop at the root, so /../../etc/passwd stays below
  // /srv/site. A trailing slash on the script path or on the root is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.php", "/srv/site/index.php"},
      {"/a/b/index.php", "/srv/site/a/b/index.php"},
      {"index.php", "/srv/site/index.php"},
      {"//a//index.php", "/srv/site/a/index.php"},
      {"/a/./index.php", "/srv/site/a/index.php"},
      {"/../../etc/passwd", "/srv/site/etc/passwd"},
      {"/a/../index.php", "/srv/site/index.php"},
      {"/a/", "/srv/site/a"},
      {"/", "/srv/site"},
      {"", "/srv/site"},
      {"/.php", "/srv/site/.php"},
      {"/..php", "/srv/site/..php"},
  };
  for (const auto& [scriptPath, want] : cases) {
    EXPECT_EQ(detail::scriptFilenameOf("/srv/site", scriptPath), want) << scriptPath;
    EXPECT_EQ(detail::scriptFilenameOf("/srv/site/", scriptPath), want) << scriptPath << " below a root with a slash";
  }
}

// What the request's headers become, beside the rows they may replace.
TEST(ParamBlocks, RequestHeadersBecomeHttpRows) {
  Exchange x("/index.php");
  x.request.header.add("X-Forwarded-Proto", "https");
  x.request.header.add("X-Forwarded-Port", "8443");
  x.request.header.add("Cookie", "a=1");
  x.request.header.add("Accept", "text/html");
  x.request.header.add("Cookie", "b=2");
  x.request.header.add("Accept", "*/*");
  x.request.header.add("X-Dash", "from dash");
  x.request.header.add("X_dash", "from underscore");  // the same CGI name: the later header wins
  // Checked below to produce no HTTP_PROXY row.
  x.request.header.add("Proxy", "http://evil.example:3128");
  // Becomes CONTENT_TYPE and not an HTTP_ row, which the absent list below confirms.
  x.request.header.add("Content-Type", "text/plain");
  std::string scriptFilename = detail::scriptFilenameOf("/srv/site", "/index.php");
  // The encoded block is decoded back into pairs. The loop checks that names come in strictly
  // increasing order, which also rules out repeats.
  Pairs pairs = decodePairs(detail::buildParams(x.request, "/srv/site", "/index.php", scriptFilename, ""));

  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(pairs[i - 1].first, pairs[i].first) << "names out of order or repeated";
    }
    got[pairs[i].first] = pairs[i].second;
  }
  // Repeated Cookie headers join with "; " and other repeated headers with ", ". An
  // X-Forwarded-Proto of https sets REQUEST_SCHEME to https and SERVER_PORT to 443, while the
  // forwarded port row keeps the client's 8443.
  const std::pair<const char*, const char*> expected[] = {
      {"HTTP_X_FORWARDED_PROTO", "https"},
      {"REQUEST_SCHEME", "https"},
      {"HTTP_X_FORWARDED_PORT", "8443"},
      {"SERVER_PORT", "443"},
      {"HTTP_COOKIE", "a=1; b=2"},
      {"HTTP_ACCEPT", "text/html, */*"},
      {"HTTP_X_DASH", "from underscore"},
      {"CONTENT_TYPE", "text/plain"},
      {"SCRIPT_FILENAME", "/srv/site/index.php"},
      {"PHP_SELF", "/index.php"},
      {"REQUEST_URI", "/index.php"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(got[name], value) << name;
  for (const char* absent : {"HTTP_PROXY", "HTTP_CONTENT_TYPE", "<cut>"}) EXPECT_EQ(got.count(absent), 0u) << absent;
}

// The Host header and the two ends of the connection, split into the rows
// that carry their parts; a part that does not split falls back.
TEST(ParamBlocks, AddressesBecomeHostAndPortRows) {
  struct Case {
    const char *host, *remote, *local;
    bool tls;
    const char *serverPort, *remoteAddr, *remotePort, *serverAddr;
  };
  // The port comes from the Host header, else 443 with TLS and 80 without; it is echoed in
  // HTTP_X_FORWARDED_PORT. Example: example.test:8080 with [2001:db8::1]:443 gives port 8080,
  // remote 2001:db8::1 and remote port 443. A remote such as a:b:c leaves address and port empty.
  // A local address with no usable host, like :80 or noport, becomes 127.0.0.1.
  const Case cases[] = {
      {"example.test", "192.0.2.7:5555", "198.51.100.1:80", false, "80", "192.0.2.7", "5555", "198.51.100.1"},
      {"example.test:8080", "[2001:db8::1]:443", "[::1]:8443", false, "8080", "2001:db8::1", "443", "::1"},
      {"example.test", "", "", true, "443", "", "", "127.0.0.1"},
      {"[::1]:81", "1.2.3.4:", ":80", false, "81", "1.2.3.4", "", "127.0.0.1"},
      {"example.test:", "a:b:c", "noport", false, "80", "", "", "127.0.0.1"},
      {"a]:80", "[::1]", "[::1]:80]", true, "443", "", "", "127.0.0.1"},
      {"[a:80", "[::1]x80", "x[y:80", false, "80", "", "", "127.0.0.1"},
      {"a:80:90", "[]:7", "[::2]:", false, "80", "", "7", "::2"},
  };
  for (const Case& c : cases) {
    Exchange x("/index.php");
    x.request.host = c.host;
    x.request.remoteAddr = c.remote;
    x.request.localAddr = c.local;
    x.request.tls = c.tls;
    std::map<std::string, std::string> got;
    for (auto& [name, value] : decodePairs(detail::buildParams(x.request, "/srv/site", "/index.php", "/srv/site/index.php", "")))
      got[name] = value;
    std::string where = std::string(c.host) + " " + c.remote + " " + c.local;
    EXPECT_EQ(got["SERVER_PORT"], c.serverPort) << where;
    EXPECT_EQ(got["HTTP_X_FORWARDED_PORT"], c.serverPort) << where;
    EXPECT_EQ(got["REMOTE_ADDR"], c.remoteAddr) << where;
    EXPECT_EQ(got["HTTP_X_FORWARDED_FOR"], c.remoteAddr) << where;
    EXPECT_EQ(got["REMOTE_PORT"], c.remotePort) << where;
    EXPECT_EQ(got["SERVER_ADDR"], c.serverAddr) << where;
    EXPECT_EQ(got["HTTP_HOST"], c.host) << where;
  }
}

// REQUEST_URI is the target as the client sent it, else the path and query.
TEST(ParamBlocks, RequestUriIsTheTargetAsSent) {
  struct Case {
    const char *requestUri, *path, *rawQuery, *want;
  };
  // A non-empty requestUri is used as is. Otherwise the path is used, with ?query added only when
  // the query is not empty.
  const Case cases[] = {
      {"/blog/post?x=1", "/index.php", "x=1", "/blog/post?x=1"},
      {"", "/index.php", "", "/index.php"},
      {"", "/index.php", "q=1&r=2", "/index.php?q=1&r=2"},
  };
  for (const Case& c : cases) {
    Exchange x(c.path);
    x.request.requestUri = c.requestUri;
    x.request.rawQuery = c.rawQuery;
    std::map<std::string, std::string> got;
    for (auto& [name, value] : decodePairs(detail::buildParams(x.request, "/srv/site", c.path, "/srv/site/index.php", "")))
      got[name] = value;
    EXPECT_EQ(got["REQUEST_URI"], c.want) << c.path << "?" << c.rawQuery;
    EXPECT_EQ(got["QUERY_STRING"], c.rawQuery) << c.path << "?" << c.rawQuery;
  }
}

// ---- a real PHP-FPM master ----------------------------------------------------

constexpr const char* kPhpFpm = "/usr/sbin/php-fpm8.2";

// env.php returns $_SERVER, the pool's POOL variable and the body as JSON. body.php prints the
// length, the SHA-256 and CONTENT_LENGTH. store.php appends the body to a file. status.php answers
// 418 with a repeated header. slow.php flushes one line, then polls about 20 seconds for a marker
// file. stderr.php logs roughly 100 KB.
const char* kScripts[][2] = {
    {"env.php",
     "<?php header('Content-Type: application/json');\n"
     "echo json_encode(['server' => $_SERVER, 'pool' => getenv('POOL'),\n"
     "  'body' => file_get_contents('php://input')]);\n"},
    {"body.php",
     "<?php header('Content-Type: text/plain');\n"
     "$b = file_get_contents('php://input');\n"
     "echo strlen($b), ' ', hash('sha256', $b), ' ', $_SERVER['CONTENT_LENGTH'];\n"},
    {"store.php",
     "<?php header('Content-Type: text/plain');\n"
     "file_put_contents(__DIR__ . '/stored', file_get_contents('php://input'), FILE_APPEND);\n"
     "echo 'stored';\n"},
    {"status.php",
     "<?php http_response_code(418);\n"
     "header('X-One: a'); header('X-One: b', false); header('Content-Type: text/plain');\n"
     "echo 'teapot';\n"},
    {"slow.php",
     "<?php header('Content-Type: text/plain');\n"
     "while (ob_get_level()) ob_end_flush();\n"
     "echo \"first\\n\"; flush();\n"
     "for ($i = 0; $i < 2000 && !file_exists(__DIR__ . '/flushed'); $i++) usleep(10000);\n"
     "echo file_exists(__DIR__ . '/flushed') ? \"second\\n\" : \"gave up\\n\";\n"},
    {"stderr.php",
     "<?php header('Content-Type: text/plain');\n"
     "error_log('note from the script');\n"
     "for ($i = 0; $i < 100; $i++) error_log(str_repeat('e', 1000));\n"
     "echo 'ok';\n"},
};

// The request's cancellation reaches each subscription still held, once,
// and one subscribed after the fact at once; a dropped one never runs, even
// when it outlives the request's own hold on the signal.
TEST(RequestCancellation, ReachesHeldSubscriptionsOnce) {
  struct Case {
    const char* name;
    bool cancelFirst;  // the client went away before the exchange subscribed
    bool dropSecond;
    std::vector<int> runs;  // per subscription
  };
  const std::vector<Case> cases = {
      {"both held", false, false, {1, 1}},
      {"second dropped", false, true, {1, 0}},
      {"already canceled", true, false, {1, 1}},
  };
  // cancel is called twice to show that each subscription runs at most once. When the request was
  // already canceled, subscribing runs the callback at once, and the later cancels add nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    std::shared_ptr<fastcgi::CancelSignal> signal = detail::cancelSignalOf(request);
    if (c.cancelFirst) request.cancellation().cancel();
    std::vector<int> runs(2, 0);
    std::vector<fastcgi::CancelSignal::Subscription> held;
    for (int& count : runs) held.push_back(signal->subscribe([&count] { ++count; }));
    // Resetting a subscription unsubscribes it, so its callback must not run on the cancels that
    // follow.
    if (c.dropSecond) held[1].reset();
    request.cancellation().cancel();
    request.cancellation().cancel();
    EXPECT_EQ(runs, c.runs);
  }
  // Subscriptions dropped after the signal and the request are gone.
  std::vector<fastcgi::CancelSignal::Subscription> held;
  {
    // The request and its signal are destroyed at the end of this block while the subscriptions
    // live on. Clearing them afterwards must neither run the callbacks nor touch freed state.
    http::Request request;
    std::shared_ptr<fastcgi::CancelSignal> signal = detail::cancelSignalOf(request);
    held.push_back(signal->subscribe([] { ADD_FAILURE() << "ran without a cancellation"; }));
    held.push_back(signal->subscribe([] { ADD_FAILURE() << "ran without a cancellation"; }));
  }
  held.clear();
}

// A body that outgrows memory goes to a file that here is a pipe nobody
// reads until the event loop has shown it is free while the writes wait.
TEST(SpooledBodies, FileWritesLeaveTheEventLoopFree) {
  // The spool's file is the write end of a pipe. A blocking write stops once the pipe buffer
  // fills, until the drainer thread starts reading.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  int writeEnd = ends[1];
  auto body = std::make_shared<detail::SpooledBody>([writeEnd] { return writeEnd; });
  // Just over 3 MiB, past the 1 MiB that the body test says stays in memory, so the spool must
  // write to its file.
  std::string data(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 13) % 26);

  std::atomic<bool> loopRan{false};
  bool loopRanBeforeDraining = false;
  std::string drained;
  // The drainer waits until the loop thread has run the timer callback, and records whether that
  // happened before it read anything. If a file write held the loop thread, the pipe would stay
  // full, loopRan would stay false, and only the 30-second deadline would release the drainer.
  std::thread drainer([&] {
    // The deadline only keeps a blocked loop from hanging the test run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!loopRan && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    loopRanBeforeDraining = loopRan;
    char buf[65536];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) drained.append(buf, static_cast<std::size_t>(n));
  });

  asio::io_context ioc;
  Error stored;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // Appends in 64 KiB pieces, stops at the first error, then finishes the spool.
        for (std::size_t at = 0; at < data.size() && !stored; at += 65536) {
          stored = co_await body->append(std::string_view(data).substr(at, 65536));
        }
        if (!stored) stored = co_await body->finish();
        body.reset();  // closes the pipe's write end
      },
      rethrow);
  // A 1 ms timer that can fire only while the loop thread is free between spool writes.
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // Runs once the spooling waits for the first write to the file.
        asio::steady_timer tick(ioc, std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::use_awaitable);
        loopRan = true;
      },
      rethrow);
  ioc.run();
  drainer.join();
  ::close(ends[0]);
  EXPECT_FALSE(stored) << stored.message();
  EXPECT_TRUE(loopRanBeforeDraining) << "the event loop was held by a file write";
  // Whole-content comparison: every byte written must come out of the pipe in order.
  EXPECT_TRUE(drained == data) << drained.size() << " bytes of " << data.size();
}

// Runs one php-fpm master for the whole suite with three static pools. Their socket names follow
// the owner-specific 8.2, shared 8.2 and shared 7.4 patterns. Each pool exports its name in POOL,
// so a script can report which pool served it.
class PhpPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the binary, up_ stays false and SetUp skips every test.
    if (access(kPhpFpm, X_OK) != 0) return;
    dir_ = makeTempDir("php-pool");
    root_ = dir_ + "/www";
    for (const auto& [name, text] : kScripts) writeFile(root_ + "/" + name, text);
    std::string sock = dir_ + "/sock";
    fs::create_directories(sock + "/php8.2");
    fs::create_directories(sock + "/php7.4");
    // daemonize = no keeps the master in the foreground, so the forked child's pid is the master
    // and SIGTERM plus waitpid stop it.
    std::string conf = "[global]\npid = " + dir_ + "/fpm.pid\nerror_log = " + dir_ + "/fpm.log\ndaemonize = no\n";
    auto pool = [&](const std::string& name, const std::string& socket, int children) {
      conf += "[" + name + "]\nlisten = " + socket + "\npm = static\npm.max_children = " + std::to_string(children) +
              "\nenv[POOL] = " + name + "\n";
    };
    pool("alice", sock + "/php8.2/php8.2-alice.sock", 1);
    pool("shared", sock + "/php8.2/php8.2-fpm.sock", 2);
    pool("legacy", sock + "/php7.4/php7.4-fpm.sock", 1);
    writeFile(dir_ + "/fpm.conf", conf);

    // The child sends both standard streams to stdio.log and execs the master with -F (stay in the
    // foreground), -R (allow running as root) and -y (config path). _exit(127) is reached only if
    // exec fails.
    pid_ = fork();
    if (pid_ == 0) {
      int out = ::open((dir_ + "/stdio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::string confPath = dir_ + "/fpm.conf";
      execl(kPhpFpm, kPhpFpm, "-F", "-R", "-y", confPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // up_ is set only when all three sockets accept a connection. Otherwise every test fails and
    // names the directory that holds the logs.
    for (const char* s : {"/php8.2/php8.2-alice.sock", "/php8.2/php8.2-fpm.sock", "/php7.4/php7.4-fpm.sock"}) {
      if (!waitForSocket(sock + s)) return;
    }
    up_ = true;
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Points the program's config at this suite's socket directory before each test; the dial and
  // proxy log lines show sockets being looked up below it.
  void SetUp() override {
    if (access(kPhpFpm, X_OK) != 0) GTEST_SKIP() << kPhpFpm << " is not installed";
    ASSERT_TRUE(up_) << "php-fpm did not start; see " << dir_;
    Config c;
    c.PhpSocketDir = dir_ + "/sock";
    torvane::detail::setConfigForTests(c);
  }

  // Polls until the pool accepts connections or the master has died.
  static bool waitForSocket(const std::string& path) {
    // Up to 1000 tries 20 ms apart, about 20 seconds. A master that has already exited ends the
    // wait at once, since WNOHANG reaps it.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Runs one request to completion.
  void run(Exchange& x, const store::DomainRecord& record, std::string script) {
    // A fresh io_context per request. run() returns once the proxy coroutine and all the work it
    // started have finished.
    asio::io_context ioc;
    asio::co_spawn(ioc, serve(x, record, root_, std::move(script)), rethrow);
    ioc.run();
    EXPECT_TRUE(x.done);
  }

  // A parse error is reported and yields an empty object, so later lookups read as <unset>.
  static boost::json::object jsonOf(const std::string& text) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return ec || !v.is_object() ? boost::json::object() : v.as_object();
  }

  // A missing or non-string value reads as <unset>, which the tables use for variables that must
  // be absent.
  static std::string stringAt(const boost::json::object& o, const char* name) {
    const boost::json::value* v = o.if_contains(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<unset>");
  }

  static std::string serverVar(const boost::json::object& env, const char* name) {
    const boost::json::value* v = env.at("server").as_object().if_contains(name);
    return v && v->is_string() ? std::string(v->as_string()) : std::string("<unset>");
  }

  static inline std::string dir_, root_;
  static inline pid_t pid_ = -1;
  static inline bool up_ = false;
};

TEST_F(PhpPool, ParametersDescribeTheRequest) {
  Exchange x("/env.php", "POST");
  x.request.requestUri = "/blog/post/foo/bar?x=1";  // as sent, before a rule rewrote it
  x.request.rawQuery = "x=1";
  x.request.host = "example.test:8080";
  x.request.header.set("Content-Type", "application/x-www-form-urlencoded");
  // With this header, the expected table shows PATH_INFO /foo/bar and PHP_SELF /env.php/foo/bar,
  // though the request path is just /env.php.
  x.request.header.set("X-Path-Info", "/foo/bar");
  x.request.header.add("Cookie", "a=1");
  x.request.header.add("Cookie", "b=2");
  x.request.header.add("Accept", "text/html");
  x.request.header.add("Accept", "*/*");
  x.request.header.set("Proxy", "http://evil.example:3128");
  x.request.header.set("X-Forwarded-For", "203.0.113.9");
  x.setBody("a=1&b=2", true);
  run(x, recordOf("bob", "8.2"), "/env.php");
  ASSERT_EQ(x.writer.status(), 200) << x.writer.body();
  boost::json::object env = jsonOf(x.writer.body());

  std::string root = root_;
  // SERVER_NAME is the host without its port. HTTPS and X-Forwarded-SSL are absent on plain HTTP.
  // PATH_TRANSLATED is the document root followed by the path info.
  const std::pair<const char*, std::string> expected[] = {
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "torvane-web"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"REDIRECT_STATUS", "200"},
      {"SERVER_NAME", "example.test"},
      {"HTTP_HOST", "example.test:8080"},
      {"SERVER_PORT", "8080"},
      {"SERVER_ADDR", "198.51.100.1"},
      {"REMOTE_ADDR", "192.0.2.7"},
      {"REMOTE_PORT", "5555"},
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "x=1"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", "7"},
      {"DOCUMENT_ROOT", root},
      {"SCRIPT_FILENAME", root + "/env.php"},
      {"SCRIPT_NAME", "/env.php"},
      {"DOCUMENT_URI", "/env.php"},
      {"PHP_SELF", "/env.php/foo/bar"},
      {"HTTPS", "<unset>"},
      {"REQUEST_SCHEME", "http"},
      {"HTTP_X_FORWARDED_PROTO", "http"},
      {"HTTP_X_FORWARDED_SSL", "<unset>"},
      {"HTTP_X_FORWARDED_PORT", "8080"},
      {"HTTP_X_FORWARDED_FOR", "203.0.113.9"},  // the client's own header replaces the peer address
      {"REQUEST_URI", "/blog/post/foo/bar?x=1"},
      {"PATH_INFO", "/foo/bar"},
      {"PATH_TRANSLATED", root + "/foo/bar"},
      {"HTTP_COOKIE", "a=1; b=2"},
      {"HTTP_ACCEPT", "text/html, */*"},
      {"HTTP_X_PATH_INFO", "/foo/bar"},
      {"HTTP_PROXY", "<unset>"},
      {"HTTP_CONTENT_TYPE", "<unset>"},
      {"HTTP_CONTENT_LENGTH", "<unset>"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(serverVar(env, name), value) << name;
  EXPECT_EQ(stringAt(env, "body"), "a=1&b=2");
}

TEST_F(PhpPool, SecureRequestsAreMarked) {
  struct Case {
    bool tls;
    std::string forwardedProto, forwardedProtoParam;
  };
  // Either a TLS connection or a client X-Forwarded-Proto of HTTPS marks the request secure. The
  // client's own forwarded value is passed on with its case kept; without one, https is filled in.
  const Case cases[] = {{true, "", "https"}, {false, "HTTPS", "HTTPS"}};
  for (const Case& c : cases) {
    Exchange x("/env.php");
    x.request.tls = c.tls;
    if (!c.forwardedProto.empty()) x.request.header.set("X-Forwarded-Proto", c.forwardedProto);
    run(x, recordOf("bob", "8.2"), "/env.php");
    boost::json::object env = jsonOf(x.writer.body());
    EXPECT_EQ(serverVar(env, "SERVER_PORT"), "443");
    EXPECT_EQ(serverVar(env, "HTTPS"), "on");
    EXPECT_EQ(serverVar(env, "REQUEST_SCHEME"), "https");
    EXPECT_EQ(serverVar(env, "HTTP_X_FORWARDED_SSL"), "on");
    EXPECT_EQ(serverVar(env, "HTTP_X_FORWARDED_PROTO"), c.forwardedProtoParam);
    // With no path info, PATH_TRANSLATED falls back to the script's file and PHP_SELF is just the
    // script.
    EXPECT_EQ(serverVar(env, "PATH_INFO"), "");
    EXPECT_EQ(serverVar(env, "PATH_TRANSLATED"), root_ + "/env.php");
    EXPECT_EQ(serverVar(env, "PHP_SELF"), "/env.php");
  }
}

TEST_F(PhpPool, PoolIsChosenByOwnerAndVersion) {
  struct Case {
    std::string owner, version, pool, socket;
  };
  // The owner's own socket for the version is used when it exists, else the version's shared
  // socket. An empty version goes to the 7.4 directory, where alice has no socket of her own, so
  // the shared legacy pool answers.
  const Case cases[] = {
      {"alice", "8.2", "alice", "/sock/php8.2/php8.2-alice.sock"},
      {"bob", "8.2", "shared", "/sock/php8.2/php8.2-fpm.sock"},
      {"alice", "", "legacy", "/sock/php7.4/php7.4-fpm.sock"},
  };
  for (const Case& c : cases) {
    Exchange x("/env.php");
    LogCapture log;
    run(x, recordOf(c.owner, c.version), "/env.php");
    EXPECT_EQ(stringAt(jsonOf(x.writer.body()), "pool"), c.pool) << c.owner << " " << c.version;
    // The log line names the socket that was dialled, below the suite's socket directory.
    EXPECT_NE(log.text().find("[CORE] Proxying PHP: /env.php (DocRoot: " + root_ + ") to " + dir_ + c.socket),
              std::string::npos);
  }
}

TEST_F(PhpPool, BodiesReachTheScriptWithTheirLength) {
  struct Case {
    std::size_t size;
    bool announced;
  };
  // Unannounced bodies are read ahead: in memory, and past 1 MiB in a file.
  const Case cases[] = {{200000, true}, {0, true}, {0, false}, {5000, false}, {3 * 1024 * 1024 + 17, false}};
  for (const Case& c : cases) {
    std::string data(c.size, '\0');
    // A repeating letter pattern, so a misplaced or dropped byte changes the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    Exchange x("/body.php", "POST");
    x.setBody(data, c.announced);
    run(x, recordOf("bob", "8.2"), "/body.php");
    EXPECT_EQ(x.writer.status(), 200);
    // An announced length is passed on as announced, "0" included.
    std::string length = c.size == 0 && !c.announced ? "" : std::to_string(c.size);
    // For an unannounced body, the length counted while reading ahead is sent, except for an empty
    // one, which sends no CONTENT_LENGTH value.
    EXPECT_EQ(x.writer.body(), std::to_string(c.size) + " " + sha256Hex(data) + " " + length) << c.size;
  }
}

TEST_F(PhpPool, BodyOverTheLimitGets413) {
  // Both an announced length over the 100000-byte limit and an unannounced body that exceeds it
  // end in the same plain 413 text.
  for (bool announced : {true, false}) {
    Exchange x("/body.php", "POST");
    x.setBody(std::string(300000, 'x'), announced);
    x.request.limitBody(100000);
    run(x, recordOf("bob", "8.2"), "/body.php");
    EXPECT_EQ(x.writer.status(), 413) << announced;
    EXPECT_EQ(x.writer.body(), "Request Entity Too Large\n");
  }
}

TEST_F(PhpPool, AnnouncedBodyOverTheLimitNeverReachesTheScript) {
  // store.php appends any body it receives to this file. The file's absence shows that the
  // oversized announced body was refused before the script ran.
  const std::string stored = root_ + "/stored";
  fs::remove(stored);
  Exchange x("/store.php", "POST");
  x.setBody(std::string(300000, 'x'), true);
  x.request.limitBody(100000);
  run(x, recordOf("bob", "8.2"), "/store.php");
  EXPECT_EQ(x.writer.status(), 413);
  EXPECT_FALSE(fs::exists(stored)) << "the script ran and stored " << fs::file_size(stored) << " bytes";
  fs::remove(stored);
}

TEST_F(PhpPool, ScriptSetsStatusAndHeaders) {
  Exchange x("/status.php");
  // Set before proxying, to show that the script's headers are added without removing it.
  x.writer.header().set("Server", "Torvane-web");
  run(x, recordOf("bob", "8.2"), "/status.php");
  EXPECT_EQ(x.writer.status(), 418);
  std::vector<std::string_view> ones = x.writer.header().values("X-One");
  // Both X-One values arrive in the order the script sent them, and 418 replaces the default 200.
  EXPECT_EQ(ones, (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(x.writer.header().get("Server"), "Torvane-web");
  EXPECT_EQ(x.writer.body(), "teapot");
}

TEST_F(PhpPool, FlushedOutputReachesTheClientWhileTheScriptRuns) {
  fs::remove(root_ + "/flushed");
  Exchange x("/slow.php");
  // The script goes on only once the client has received its first line.
  x.writer.onFlush = [&](const std::string& sent) {
    if (sent.find("first") != std::string::npos) writeFile(root_ + "/flushed", "");
  };
  run(x, recordOf("bob", "8.2"), "/slow.php");
  // If the first line were held until the script ended, the marker would never appear, and the
  // script would print "gave up" after about 20 seconds.
  EXPECT_EQ(x.writer.body(), "first\nsecond\n");
  fs::remove(root_ + "/flushed");
}

TEST_F(PhpPool, StandardErrorIsLoggedWithinItsCap) {
  Exchange x("/stderr.php");
  LogCapture log;
  run(x, recordOf("bob", "8.2"), "/stderr.php");
  std::string text = log.text();
  EXPECT_EQ(x.writer.body(), "ok");
  std::size_t at = text.find("[CORE] PHP stderr for /stderr.php: ");
  ASSERT_NE(at, std::string::npos) << text;
  // The script's stderr is logged as one line. It keeps the first note, reports how much was
  // dropped, and stays under 66000 bytes, though the script wrote about 100 KB.
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find("note from the script"), std::string::npos);
  EXPECT_NE(line.find(" more bytes dropped)"), std::string::npos);
  EXPECT_LT(line.size(), 66000u);
}

TEST_F(PhpPool, PoolThatIsDownGives503) {
  // One version has no socket at all; the other a socket nobody listens on.
  std::string sock = dir_ + "/sock/php5.6";
  fs::create_directories(sock);
  // A socket that is bound but never listened on refuses connections. 9.9 has no socket at all.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/php5.6-fpm.sock", sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // bob has no socket of his own, so both versions dial the shared socket. Both the missing socket
  // and the refusing one give the same 503 and log the dial error with that path.
  for (std::string version : {"9.9", "5.6"}) {
    Exchange x("/env.php");
    LogCapture log;
    run(x, recordOf("bob", version), "/env.php");
    EXPECT_EQ(x.writer.status(), 503);
    EXPECT_EQ(x.writer.body(), "PHP-FPM not available");
    EXPECT_EQ(x.writer.header().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(log.text().find("[CORE] PHP-FPM Dial error: dial unix " + dir_ + "/sock/php" + version + "/php" +
                              version + "-fpm.sock: "),
              std::string::npos);
  }
  ::close(fd);
}

TEST_F(PhpPool, ScriptsLinkedFromOutsideTheSiteRunOnlyForRoot) {
  std::string outside = makeTempDir("php-outside");
  writeFile(outside + "/evil.php", "<?php echo 'outside';\n");
  // link.php points at a script outside the root, inside.php at one within it.
  fs::create_symlink(outside + "/evil.php", root_ + "/link.php");
  fs::create_symlink(root_ + "/status.php", root_ + "/inside.php");
  struct Case {
    std::string owner, script;
    int status;
  };
  // The outside link is refused with 403 unless the owner is root. The inside link runs normally
  // and returns status.php's 418.
  const Case cases[] = {{"bob", "/link.php", 403}, {"root", "/link.php", 200}, {"bob", "/inside.php", 418}};
  for (const Case& c : cases) {
    Exchange x(c.script);
    run(x, recordOf(c.owner, "8.2"), c.script);
    EXPECT_EQ(x.writer.status(), c.status) << c.owner << c.script;
    if (c.status == 403) {
      EXPECT_EQ(x.writer.body(), "403 Forbidden\n");
    }
  }
  fs::remove(root_ + "/link.php");
  fs::remove(root_ + "/inside.php");
  fs::remove_all(outside);
}

// ---- a fake FastCGI application ---------------------------------------------------

std::string record(std::uint8_t type, std::string_view content, int version = 1) {
  // Builds one FastCGI record: version, type, request id 1, a two-byte big-endian content length,
  // a padding length and a reserved byte, followed by the content padded to a multiple of 8.
  // Example: 5 bytes of content get 3 padding bytes, 16 bytes in all. Content must fit in 65535
  // bytes.
  std::size_t padding = (8 - content.size() % 8) % 8;
  std::string out = {static_cast<char>(version), static_cast<char>(type), 0, 1,
                     static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xff),
                     static_cast<char>(padding), 0};
  out += content;
  out.append(padding, '\0');
  return out;
}

std::string stdoutRecords(std::string_view text) {
  std::string out;
  // Splits text into type-6 stdout records of at most 65535 bytes each, the largest length the
  // two-byte field holds.
  for (std::size_t at = 0; at < text.size(); at += 65535) out += record(6, text.substr(at, 65535));
  return out;
}

// A type-3 end-request record whose eight-byte body is all zero.
const std::string kEndRequest = record(3, std::string(8, '\0'));

// Listens on the shared socket of version 9.9 and answers each connection
// with prepared bytes once the request has been read.
class FakeApplication : public ::testing::Test {
 protected:
  // Each test gets its own socket directory containing only php9.9. bob has no own socket, so
  // proxyPHP dials the shared php9.9-fpm.sock that run() listens on.
  void SetUp() override {
    dir_ = makeTempDir("php-fake");
    fs::create_directories(dir_ + "/php9.9");
    Config c;
    c.PhpSocketDir = dir_;
    torvane::detail::setConfigForTests(c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The request is read up to its empty standard-input record.
  static awaitable<bool> readRequest(asio::local::stream_protocol::socket& s) {
    for (;;) {
      unsigned char h[8];
      // Reads each 8-byte header, then the content and padding. Returns true at a zero-length
      // type-5 stdin record, which ends the request, and false if the connection fails first.
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), nothrow);
      if (ec) co_return false;
      // Example: content length bytes 01 05 with padding 3 read 261 + 3 = 264 bytes.
      std::string rest((h[4] << 8 | h[5]) + h[6], '\0');
      auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(rest), nothrow);
      if (ec2) co_return false;
      if (h[1] == 5 && h[4] == 0 && h[5] == 0) co_return true;
    }
  }

  struct Answer {
    std::string first;            // sent once the request is in
    std::string afterFlush;       // sent once the client's writer flushed
    bool waitForFlush = false;
    bool closeAtEnd = true;       // else the application never ends
  };

  // Serves one request with `answer` through proxyPHP.
  void run(Exchange& x, const Answer& answer, std::function<void()> whenWaiting = {}) {
    asio::io_context ioc;
    std::string socket = dir_ + "/php9.9/php9.9-fpm.sock";
    // Binding fails on an existing path, so the socket file left by an earlier run is removed
    // first.
    fs::remove(socket);
    asio::local::stream_protocol::acceptor acceptor(ioc, asio::local::stream_protocol::endpoint(socket));
    // The timer never expires on its own. A flush of the writer cancels it, which wakes the
    // application to send afterFlush.
    asio::steady_timer flushed(ioc, std::chrono::steady_clock::time_point::max());
    x.writer.onFlush = [&](const std::string&) { flushed.cancel(); };
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          auto [ec, s] = co_await acceptor.async_accept(nothrow);
          if (ec || !co_await readRequest(s)) co_return;
          co_await asio::async_write(s, asio::buffer(answer.first), nothrow);
          if (answer.waitForFlush) {
            co_await flushed.async_wait(nothrow);
            co_await asio::async_write(s, asio::buffer(answer.afterFlush), nothrow);
          }
          // Keeps the connection open after answering, first calling whenWaiting. It then waits
          // until the proxy closes its end.
          if (!answer.closeAtEnd) {
            if (whenWaiting) whenWaiting();
            char c;
            co_await s.async_read_some(asio::buffer(&c, 1), nothrow);  // until the client closes
          }
        },
        rethrow);
    // Both coroutines share one single-threaded loop, so the proxy and the fake application
    // interleave only at their awaits.
    asio::co_spawn(ioc, serve(x, recordOf("bob", "9.9"), dir_, "/x.php"), rethrow);
    ioc.run();
    EXPECT_TRUE(x.done);
  }

  std::string dir_;
};

TEST_F(FakeApplication, AnswersThatNoRealPoolGives) {
  const std::string hello = "Content-Type: text/plain\r\n\r\nhello";
  struct Case {
    std::string name, answer;
    int status;
    std::string body, log;
  };
  // A Location with no status gives 302. Status 099 is a bad gateway. A header line of exactly
  // 65535 bytes before its newline passes, but 65536 gives 500. A header block never closed by a
  // blank line gives 500. A type-9 record is logged and skipped. A stream cut inside the header
  // block, or a record of version 2, ends in 502.
  const Case cases[] = {
      {"location only", stdoutRecords("Location: /elsewhere\r\n\r\n") + kEndRequest, 302, "", ""},
      {"status 099", stdoutRecords("Status: 099\r\nContent-Type: text/plain\r\n\r\nx") + kEndRequest, 502,
       "Bad Gateway\n", "[CORE] PHP response write error for /x.php: wexel: bogus status"},
      {"line of 65,535 bytes", stdoutRecords("X-Long: " + std::string(65535 - 8, 'a') + "\n" + hello) + kEndRequest,
       200, "hello", ""},
      {"line of 65,536 bytes", stdoutRecords("X-Long: " + std::string(65536 - 8, 'a') + "\n" + hello) + kEndRequest,
       500, "", "[CORE] PHP response write error for /x.php: wexel: long header line from subprocess"},
      {"no blank line", stdoutRecords("Content-Type: text/plain\r\n") + kEndRequest, 500, "",
       "[CORE] PHP response write error for /x.php: wexel: no headers"},
      {"type 9 record", record(9, "") + stdoutRecords(hello) + kEndRequest, 200, "hello",
       "[CORE] PHP stderr for /x.php: unexpected type FCGI_GET_VALUES in readLoop"},
      {"truncated inside the header block", stdoutRecords("Content-Type: text/plain\r\n"), 502, "Bad Gateway\n",
       "[CORE] PHP response write error for /x.php: wexel: connection to the application ended"},
      {"version 2 record", record(6, hello, 2) + kEndRequest, 502, "Bad Gateway\n",
       "[CORE] PHP response write error for /x.php: wexel: connection to the application ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x("/x.php");
    LogCapture log;
    run(x, Answer{c.answer, "", false, true});
    EXPECT_EQ(x.writer.status(), c.status);
    EXPECT_EQ(x.writer.body(), c.body);
    // None of these sent the head before failing, so each is answered with a whole response rather
    // than an abort.
    EXPECT_FALSE(x.writer.aborted);
    if (!c.log.empty()) {
      EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    }
  }
  // A separate run checks that the Location value itself is passed on.
  Exchange redirected("/x.php");
  run(redirected, Answer{stdoutRecords("Location: /elsewhere\r\n\r\n") + kEndRequest, "", false, true});
  EXPECT_EQ(redirected.writer.header().get("Location"), "/elsewhere");
}

TEST_F(FakeApplication, AnswerCutOffAfterTheHeadWentOutIsAborted) {
  Exchange x("/x.php");
  LogCapture log;
  // The application sends the head and part one, then waits for the client's flush. It sends part
  // two and closes without an end-request record. Because the head has already gone out, the
  // writer is aborted instead of being replaced by an error response.
  run(x, Answer{stdoutRecords("Content-Type: text/plain\r\n\r\npart one"), stdoutRecords(" part two"), true, true});
  EXPECT_TRUE(x.writer.aborted);
  EXPECT_EQ(x.writer.body(), "part one part two");
  EXPECT_NE(log.text().find("[CORE] PHP response write error for /x.php: wexel: connection to the application ended"),
            std::string::npos);
}

TEST_F(FakeApplication, ClientThatLeavesEndsTheExchange) {
  Exchange x("/x.php");
  LogCapture log;
  // The application has the request and will never answer; then the client goes.
  run(x, Answer{"", "", false, false}, [&] { x.request.cancellation().cancel(); });
  EXPECT_TRUE(x.writer.aborted);
  EXPECT_NE(log.text().find("[CORE] PHP stderr for /x.php: wexel: timeout or canceled"), std::string::npos);
}

}  // namespace
}  // namespace torvane::php
