// The response filters against a recording writer: which answers are
// compressed and injected, what becomes of their headers, and that every
// compressed body decodes to the page the handler wrote.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "filters/filters.hpp"
#include "tests/support/gunzip.hpp"

namespace torvane::filters {
namespace {

using http::Header;
using http::ResponseWriter;
using http::Task;

// The server's writer as far as the filters can tell: the head is on the wire
// after the first flush, until then everything can be discarded.
class RecordingWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    // Statuses 100-199 are interim and never recorded, so 103 followed by 404 leaves 404.
    if (status_ == 0 && (status < 100 || status > 199)) status_ = status;
  }
  Task<Error> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body.append(data);
    co_return Error();
  }
  // Each flush snapshots the body so far, and marks the head as sent, after which discardUnsent
  // fails.
  Task<Error> flush() override {
    if (status_ == 0) status_ = 200;
    headSent_ = true;
    bodyAtFlush.push_back(body);
    co_return Error();
  }
  // Counts calls reaching this writer. The base class then delivers the bytes, which the file test
  // expects to find in body.
  Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    ++fileSends;
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  }
  int status() const override { return status_; }
  bool headSent() const override { return headSent_; }
  // Before any flush, wipes status, headers and body so a new answer starts from nothing. After a
  // flush it keeps everything and reports false.
  bool discardUnsent() override {
    if (headSent_) return false;
    status_ = 0;
    header_.clear();
    body.clear();
    return true;
  }
  void abort() override {}

  std::string get(std::string_view key) const { return std::string(header_.get(key)); }

  Header header_;
  int status_ = 0;
  bool headSent_ = false;
  std::string body;
  std::vector<std::string> bodyAtFlush;
  int fileSends = 0;
};

using testsupport::gunzip;

using HandlerFn = std::function<Task<void>(ResponseWriter&)>;

// Installs the filters for the request on a recording writer, runs the
// handler through them and then their finishing steps.
void runThroughFilters(RecordingWriter& base, const http::Request& r, const FilterSettings& settings, HandlerFn handler) {
  // The handler must use the writer install returns, whether that is base itself or a filter over
  // it. finish runs after the handler so that a held page, or the rest of a compressed stream,
  // reaches base.
  ResponseFilters filters;
  ResponseWriter& w = filters.install(base, r, settings);
  boost::asio::io_context io;
  auto run = [&]() -> Task<void> {
    co_await handler(w);
    co_await filters.finish();
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run();
}

HandlerFn answer(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  // Headers are set before the status. An empty body makes no write at all.
  return [status, headers = std::move(headers), body = std::move(body)](ResponseWriter& w) -> Task<void> {
    for (const auto& [k, v] : headers) w.header().set(k, v);
    if (status != 0) w.writeHeader(status);  // 0: the first write makes it 200
    if (!body.empty()) co_await w.write(body);
  };
}

http::Request makeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // add keeps repeated names in order, which the "only the first Accept-Encoding counts" row
  // depends on.
  for (const auto& [k, v] : headers) r.header.add(k, v);
  return r;
}

constexpr std::string_view kFragment = "<script>tracker()</script>";
const std::string kPage = "<html><body><p>hello</p></body></html>";
// The fragment is placed before "</body>". kPage is 38 bytes, the length kHtml announces, just as
// 11 is the length of "hello world" in kText.
const std::string kInjectedPage = "<html><body><p>hello</p>" + std::string(kFragment) + "</body></html>";

// ---- which answers get which filter --------------------------------------------

struct DecisionCase {
  // One response through the filters: the setup first, then what the client must see.
  std::string name;
  FilterSettings settings;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  int status;  // 0: none given, the first write implies 200
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string body;
  // expected
  bool compressed;
  std::string contentEncoding;  // as the client sees it
  std::string contentLength;    // "" for none
  std::string decodedBody;
  std::string contentType = "*";  // "*": not checked
};

// Positional: either of the first two flags turns on gzip (see "site switch off, web setting on").
// The third is the fragment, and an empty one means no injection.
const FilterSettings kGzipOnly{true, false, {}};
const FilterSettings kGzipOff{false, false, {}};
const FilterSettings kInjectOnly{false, false, kFragment};
const FilterSettings kBoth{false, true, kFragment};
using Fields = std::vector<std::pair<std::string, std::string>>;
const Fields kAcceptGzip{{"Accept-Encoding", "gzip, deflate"}};
const Fields kText{{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "11"}};
const Fields kHtml{{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "38"}};

// Only a lowercase "gzip" in the first Accept-Encoding enables compression. The skipped extensions
// come from the last path segment in any case. A handler's own encoding passes through unless it
// is identity. Upgrades, HEAD, 204, 304, 206, any Content-Range and event streams stay
// uncompressed. Compression or injection drops Content-Length.
std::vector<DecisionCase> decisionCases() {
  return {
      {"php page compressed", kGzipOnly, "GET", "/index.php", kAcceptGzip, 200, kText, "hello world", true, "gzip", "", "hello world"},
      {"site switch off, web setting on", {false, true, {}}, "GET", "/", kAcceptGzip, 200, kText, "hello world", true, "gzip", "", "hello world"},
      {"both switches off", kGzipOff, "GET", "/", kAcceptGzip, 200, kText, "hello world", false, "", "11", "hello world"},
      {"upper-case GZIP only", kGzipOnly, "GET", "/", {{"Accept-Encoding", "GZIP"}}, 200, kText, "hello world", false, "", "11", "hello world"},
      {"no Accept-Encoding", kGzipOnly, "GET", "/", {}, 200, kText, "hello world", false, "", "11", "hello world"},
      {"only the first Accept-Encoding counts", kGzipOnly, "GET", "/", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, 200, kText, "hello world", false, "", "11", "hello world"},
      {"skipped .JPG in any case", kGzipOnly, "GET", "/photos/Holiday.JPG", kAcceptGzip, 200, kText, "hello world", false, "", "11", "hello world"},
      {"skipped .gz", kGzipOnly, "GET", "/backup.tar.gz", kAcceptGzip, 200, kText, "hello world", false, "", "11", "hello world"},
      {"skipped .pdf", kGzipOnly, "GET", "/doc.pdf", kAcceptGzip, 200, kText, "hello world", false, "", "11", "hello world"},
      {"dot in a directory name", kGzipOnly, "GET", "/a.b/page", kAcceptGzip, 200, kText, "hello world", true, "gzip", "", "hello world"},
      {"handler's br passes through", kBoth, "GET", "/", kAcceptGzip, 200, {{"Content-Type", "text/html"}, {"Content-Encoding", "br"}, {"Content-Length", "5"}}, "ABCDE", false, "br", "5", "ABCDE"},
      {"handler's Identity replaced", kGzipOnly, "GET", "/", kAcceptGzip, 200, {{"Content-Encoding", "Identity"}, {"Content-Type", "text/plain"}}, "hello world", true, "gzip", "", "hello world"},
      {"WebSocket upgrade", kBoth, "GET", "/", {{"Accept-Encoding", "gzip"}, {"Upgrade", "WebSocket"}}, 200, kHtml, kPage, false, "", "38", kPage},
      {"Connection: upgrade", kBoth, "GET", "/", {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive, Upgrade"}}, 200, kHtml, kPage, false, "", "38", kPage},
      {"HEAD", kGzipOnly, "HEAD", "/", kAcceptGzip, 200, kText, "", false, "", "11", ""},
      {"204", kGzipOnly, "GET", "/", kAcceptGzip, 204, {}, "", false, "", "", ""},
      {"304", kGzipOnly, "GET", "/", kAcceptGzip, 304, {}, "", false, "", "", ""},
      {"206", kGzipOnly, "GET", "/", kAcceptGzip, 206, {{"Content-Range", "bytes 0-4/11"}, {"Content-Length", "5"}}, "hello", false, "", "5", "hello"},
      {"Content-Range on a 416", kGzipOnly, "GET", "/", kAcceptGzip, 416, {{"Content-Range", "bytes */11"}}, "x", false, "", "", "x"},
      {"event stream", kGzipOnly, "GET", "/", kAcceptGzip, 200, {{"Content-Type", "Text/Event-Stream"}}, "data: 1\n\n", false, "", "", "data: 1\n\n"},
      {"error status compressed too", kGzipOnly, "GET", "/", kAcceptGzip, 404, kText, "hello world", true, "gzip", "", "hello world"},
      {"type judged on the page, not the gzip bytes", kGzipOnly, "GET", "/", kAcceptGzip, 0, {}, "hello world", true, "gzip", "", "hello world", "text/plain; charset=utf-8"},
      {"empty compressed body", kGzipOnly, "GET", "/", kAcceptGzip, 200, {}, "", true, "gzip", "", ""},
      {"no fragment: page untouched", kGzipOff, "GET", "/", {}, 200, kHtml, kPage, false, "", "38", kPage},
      {"page injected", kInjectOnly, "GET", "/", {}, 200, kHtml, kPage, false, "", "", kInjectedPage},
      {"page injected, then compressed", kBoth, "GET", "/", kAcceptGzip, 200, kHtml, kPage, true, "gzip", "", kInjectedPage},
      {"JSON keeps its length", kInjectOnly, "GET", "/", {}, 200, {{"Content-Type", "application/json"}, {"Content-Length", "2"}}, "{}", false, "", "2", "{}"},
      {"doctype sniffed", kInjectOnly, "GET", "/", {}, 0, {}, " \n<!DOCTYPE HTML><p>x", false, "", "", std::string(" \n<!DOCTYPE HTML><p>x") + std::string(kFragment), "text/html; charset=utf-8"},
      {"a div is no page", kInjectOnly, "GET", "/", {}, 0, {}, "<div>x</div>", false, "", "", "<div>x</div>", ""},
      {"empty page", kInjectOnly, "GET", "/", {}, 200, kHtml, "", false, "", "", ""},
      {"status kept while held", kInjectOnly, "GET", "/", {}, 404, kHtml, kPage, false, "", "", kInjectedPage},
  };
}

TEST(ResponseFilters, DecisionTable) {
  for (const DecisionCase& c : decisionCases()) {
    SCOPED_TRACE(c.name);
    RecordingWriter base;
    runThroughFilters(base, makeRequest(c.method, c.path, c.requestHeaders), c.settings,
                      answer(c.status, c.responseHeaders, c.body));
    // A status of 0 means the first write implied 200. No filter may add Vary.
    EXPECT_EQ(base.status_, c.status != 0 ? c.status : 200);
    EXPECT_EQ(base.get("Content-Encoding"), c.contentEncoding);
    EXPECT_EQ(base.get("Content-Length"), c.contentLength);
    EXPECT_FALSE(base.header_.has("Vary"));
    if (c.contentType != "*") {
      EXPECT_EQ(base.get("Content-Type"), c.contentType);
    }
    // Compressed bodies must decode. gunzip giving nothing fails the ASSERT before the comparison.
    std::optional<std::string> decoded = c.compressed ? gunzip(base.body) : std::optional<std::string>(base.body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.decodedBody);
  }
}

TEST(ResponseFilters, PathExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/photos/Holiday.JPG", ".jpg"}, {"/backup.tar.gz", ".gz"}, {"/a.b/page", ""}, {"/", ""}, {"/.htaccess", ".htaccess"},
      {"/x.", "."}, {"noslash.PNG", ".png"}};
  // The extension is lower-cased, comes from the last dot in the last segment and includes the
  // dot, so "/a.b/page" has none and "/x." gives ".".
  for (auto [path, extension] : cases) EXPECT_EQ(pathExtension(path), extension) << path;
}

// ---- where the fragment goes ------------------------------------------------------

TEST(InjectionResponseWriter, FragmentBeforeTheFirstClosingTagWhereverTheWritesSplit) {
  const std::string f(kFragment);
  const std::pair<std::string, std::string> pages[] = {
      {"<html><BODY>x</BODY></HTML>", "<html><BODY>x" + f + "</BODY></HTML>"},
      {"<html>x</html> tail", "<html>x" + f + "</html> tail"},
      {"no tags at all", "no tags at all" + f},
      {"<html></html><p></Body>", "<html></html><p>" + f + "</Body>"},
      {"</body></body>", f + "</body></body>"},
      {"<</body", "<</body" + f},
  };
  for (const auto& [page, expected] : pages) {
    // Every split point, including an empty first or second write, so a closing tag cut across
    // writes is still found. "</body>" in any case wins over an earlier "</html>". With neither
    // present, or an unterminated "</body", the fragment goes at the end.
    for (std::size_t split = 0; split <= page.size(); ++split) {
      SCOPED_TRACE(page + " split at " + std::to_string(split));
      RecordingWriter base;
      runThroughFilters(base, makeRequest("GET", "/", {}), kInjectOnly, [&](ResponseWriter& w) -> Task<void> {
        w.header().set("Content-Type", "text/html");
        co_await w.write(std::string_view(page).substr(0, split));
        co_await w.write(std::string_view(page).substr(split));
      });
      EXPECT_EQ(base.body, expected);
    }
  }
}

// A page over the limit goes out unchanged: the held part, then the rest.
TEST(InjectionResponseWriter, PageOverTheLimitStreamsUnchanged) {
  // A page of exactly the limit is still injected, while one byte more goes out unchanged. 26 is
  // the length of the tags around the x's.
  constexpr std::size_t kLimit = InjectionResponseWriter::kInjectionBufferLimit;
  for (std::size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(size);
    std::string page = "<html><body>" + std::string(size - 26, 'x') + "</body></html>";
    ASSERT_EQ(page.size(), size);
    RecordingWriter base;
    runThroughFilters(base, makeRequest("GET", "/", {}), kInjectOnly, [&](ResponseWriter& w) -> Task<void> {
      w.header().set("Content-Type", "text/html");
      w.header().set("Content-Length", std::to_string(size));
      w.writeHeader(200);
      for (std::size_t at = 0; at < page.size(); at += 100000) co_await w.write(std::string_view(page).substr(at, 100000));
    });
    // The announced length is dropped in both cases.
    EXPECT_FALSE(base.header_.has("Content-Length"));
    bool injected = size <= kLimit;
    EXPECT_EQ(base.body.size(), injected ? size + kFragment.size() : size);
    EXPECT_EQ(base.body.find(kFragment) != std::string::npos, injected);
    if (!injected) {
      EXPECT_TRUE(base.body == page);
    }
  }
}

TEST(ResponseFilters, SecondWriteHeaderChangesNothing) {
  // After the interim 103, the 404 sticks. The later Content-Encoding and writeHeader(200) change
  // neither the status nor the compression.
  for (const FilterSettings& settings : {kGzipOnly, kInjectOnly, kBoth}) {
    RecordingWriter base;
    runThroughFilters(base, makeRequest("GET", "/", kAcceptGzip), settings, [](ResponseWriter& w) -> Task<void> {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(103);  // interim: the answer is still to come
      w.writeHeader(404);
      w.header().set("Content-Encoding", "br");
      w.writeHeader(200);
      co_await w.write("gone");
    });
    EXPECT_EQ(base.status_, 404);
  }
}

// ---- flushing ---------------------------------------------------------------------

TEST(GzipResponseWriter, FlushMakesEverythingWrittenSoFarDecodable) {
  for (const FilterSettings& settings : {kGzipOnly, kBoth}) {
    RecordingWriter base;
    runThroughFilters(base, makeRequest("GET", "/", kAcceptGzip), settings, [](ResponseWriter& w) -> Task<void> {
      w.header().set("Content-Type", "text/plain");
      co_await w.write("first part, ");
      co_await w.flush();
      co_await w.write("second part");
    });
    ASSERT_EQ(base.bodyAtFlush.size(), 1u);
    // The snapshot taken at the flush must already decode to the first part. The gzip filter
    // therefore flushes its compressed output before flushing the writer beneath.
    EXPECT_EQ(gunzip(base.bodyAtFlush[0], true), "first part, ");
    EXPECT_EQ(gunzip(base.body), "first part, second part");
  }
}

TEST(InjectionResponseWriter, FlushDoesNothingWhileAPageIsHeld) {
  RecordingWriter base;
  runThroughFilters(base, makeRequest("GET", "/", {}), kInjectOnly, [](ResponseWriter& w) -> Task<void> {
    w.header().set("Content-Type", "text/html");
    co_await w.write("<p>one</p>");
    co_await w.flush();
  });
  // The held page is not forwarded, so the writer beneath never flushes. Without a closing tag,
  // the fragment is appended when the filters finish.
  EXPECT_TRUE(base.bodyAtFlush.empty());
  EXPECT_EQ(base.body, "<p>one</p>" + std::string(kFragment));
}

// ---- files ------------------------------------------------------------------------

class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    char name[] = "/tmp/filters-test-XXXXXX";
    // mkstemp fills in the X's. Unlinking at once removes the name, while the open descriptor
    // keeps the file until the destructor closes it. A short write aborts the test run.
    fd_ = ::mkstemp(name);
    ::unlink(name);
    if (::write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  }
  ~TempFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The writer beneath keeps its own way of sending files whenever the body is
// passed through; a compressed or injected body is read and transformed.
TEST(ResponseFilters, FilesKeepTheWriterBeneathUnlessTheBodyChanges) {
  // 100026 bytes. The HTML case expects the fragment before the last 14 characters,
  // "</body></html>".
  const std::string page = "<html><body>" + std::string(100000, 'a') + "</body></html>";
  struct Case {
    std::string name;
    FilterSettings settings;
    Fields requestHeaders;
    std::string contentType;
    int expectedFileSends;
    bool compressed;
    std::string decoded;
  };
  const Case cases[] = {
      {"compressed", kGzipOnly, kAcceptGzip, "text/plain", 0, true, page},
      {"gzip installed, passing through", kGzipOnly, {{"Accept-Encoding", "gzip"}}, "image/png", 1, false, page},
      {"client takes no gzip", kGzipOnly, {}, "text/plain", 1, false, page},
      {"not HTML under injection", kInjectOnly, {}, "text/css", 1, false, page},
      {"HTML under injection", kInjectOnly, {}, "text/html", 0, false,
       page.substr(0, page.size() - 14) + std::string(kFragment) + "</body></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(page);
    RecordingWriter base;
    std::string contentType = c.contentType;
    runThroughFilters(base, makeRequest("GET", "/f", c.requestHeaders), c.settings, [&](ResponseWriter& w) -> Task<void> {
      w.header().set("Content-Type", contentType);
      // "identity-not" is not identity, so the gzip filter passes this body through just as it
      // does br.
      if (contentType == "image/png") w.header().set("Content-Encoding", "identity-not");
      co_await w.sendFile(file.fd(), 0, page.size());
    });
    // A passed-through body reaches base as one sendFile. A compressed or injected body is read
    // and rewritten, so base sees none.
    EXPECT_EQ(base.fileSends, c.expectedFileSends);
    std::optional<std::string> decoded = c.compressed ? gunzip(base.body) : std::optional<std::string>(base.body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == c.decoded);
  }
}

// The last-resort guard replaces an unsent answer; the filters start over.
TEST(ResponseFilters, DiscardedAnswerIsReplacedCleanly) {
  // Nothing was flushed, so the discard succeeds. The replacement is compressed again
  // (Content-Encoding gzip), and as plain text it gets no fragment.
  for (const FilterSettings& settings : {kGzipOnly, kBoth}) {
    RecordingWriter base;
    runThroughFilters(base, makeRequest("GET", "/", kAcceptGzip), settings, [](ResponseWriter& w) -> Task<void> {
      w.header().set("Content-Type", "text/html");
      co_await w.write("<html><body>half a page");
      EXPECT_TRUE(w.discardUnsent());
      co_await http::replyError(w, 500, "Internal Server Error");
    });
    EXPECT_EQ(base.status_, 500);
    EXPECT_EQ(base.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(base.get("Content-Encoding"), "gzip");
    EXPECT_EQ(gunzip(base.body), "Internal Server Error\n");
  }
}

}  // namespace
}  // namespace torvane::filters
