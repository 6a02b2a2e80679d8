// File sending through http::serveFile against a recording writer: status,
// headers and body for ranges, preconditions, types and refusals.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "http/http.hpp"

namespace torvane::http {
namespace {

namespace fs = std::filesystem;

class RecordingWriter final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Task<Error> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    co_return Error();
  }
  // Logs each requested span as (offset, length), then hands it to the base class. The large-file
  // test expects those bytes to end up in body, so the base path must deliver them through write.
  Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    fileSends.push_back({offset, length});
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  }
  Task<Error> flush() override { co_return Error(); }
  int status() const override { return status_; }
  // The head counts as sent once any status is recorded. flush changes nothing here, so there is
  // no separate unsent stage.
  bool headSent() const override { return status_ != 0; }
  // Returning false tells callers that an answer begun on this writer can never be withdrawn.
  bool discardUnsent() override { return false; }
  void abort() override {}

  // Copies the value out so expectations compare plain strings. The tests treat an absent header
  // as reading back empty.
  std::string get(std::string_view key) const { return std::string(header_.get(key)); }

  Header header_;
  int status_ = 0;
  std::string body;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fileSends;
};

// Every file the fixture writes gets this second as both access and modification time. The
// precondition cases build their dates one second either side of it.
constexpr std::int64_t kModified = 1700000000;
// The Last-Modified text the tests expect the server to produce for kModified. Precondition
// headers reuse it for an exact match.
constexpr const char* kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

class FileSendTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory, with mkdtemp filling in the X's. site.css holds 100 bytes
  // cycling a..z, so byte i is 'a' + i % 26: bytes 0-4 are "abcde" and bytes 10-12 are "klm".
  void SetUp() override {
    char pattern[] = "/tmp/file_send_test.XXXXXX";
    dir_ = mkdtemp(pattern);
    for (int i = 0; i < 100; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    file_ = write("site.css", content_);
  }
  // Removes the directory and everything the test made in it, including links and the FIFO.
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the data is on disk before
    // utimes runs. Reversed, the write would move the modification time again.
    std::ofstream(path, std::ios::binary) << data;
    // The pair is access time, then modification time, both with zero microseconds, so
    // Last-Modified falls on a whole second.
    timeval times[2] = {{kModified, 0}, {kModified, 0}};
    utimes(path.c_str(), times);
    return path;
  }

  // Headers are stored with set, so each name carries one value.
  static Request get(std::map<std::string, std::string> headers = {}, std::string path = "/site.css",
                     std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    for (const auto& [k, v] : headers) r.header.set(k, v);
    return r;
  }

  // Runs serveFile on a private io_context. run returns once the detached coroutine has finished,
  // because nothing else is queued. The empty default policy lets any path through, as the
  // unconfined symlink case shows.
  static std::unique_ptr<RecordingWriter> serve(const Request& r, const std::string& path,
                                                const FileAccessPolicy& policy = {}) {
    auto w = std::make_unique<RecordingWriter>();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serveFile(*w, r, path, policy), boost::asio::detached);
    io.run();
    return w;
  }

  std::string dir_;
  std::string content_;
  std::string file_;
};

TEST_F(FileSendTest, WholeFileCarriesTypeLengthValidatorAndRangeSupport) {
  auto w = serve(get(), file_);
  EXPECT_EQ(w->status_, 200);
  EXPECT_EQ(w->body, content_);
  EXPECT_EQ(w->get("Content-Type"), "text/css; charset=utf-8");
  // 100 is the size of content_. The only validator offered is Last-Modified.
  EXPECT_EQ(w->get("Content-Length"), "100");
  EXPECT_EQ(w->get("Last-Modified"), kModifiedText);
  EXPECT_EQ(w->get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w->header_.has("Etag"));
}

// HEAD still reports the length from the file size, but makes neither a write nor a sendFile.
TEST_F(FileSendTest, HeadGivesTheHeadersWithoutReadingTheBody) {
  auto w = serve(get({}, "/site.css", "HEAD"), file_);
  EXPECT_EQ(w->status_, 200);
  EXPECT_EQ(w->get("Content-Length"), "100");
  EXPECT_TRUE(w->body.empty());
  EXPECT_TRUE(w->fileSends.empty());
}

// One Range header value per row, with the expected status, Content-Range and body.
struct RangeCase {
  std::string range;
  int status;
  std::string contentRange;  // expected "Content-Range", empty for none
  std::string body;          // expected body; "*" for the whole file
};

std::string repeatedText(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// "0-0,1-1,2-2,..." : count disjoint one-byte ranges.
std::string manyRanges(int count) {
  std::string out;
  // A comma goes before every range but the first, e.g. manyRanges(3) is "0-0,1-1,2-2".
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return out;
}

TEST_F(FileSendTest, SingleRangesAndTheOnesThatAreIgnoredOrRefused) {
  // Worked cases: a suffix "-3" resolves to 97-99. An end past the file is clipped, so 95-100000
  // becomes 95-99. A suffix longer than the file covers 0-99. An unsatisfiable range beside a good
  // one is dropped, leaving "2-3". "0-,0-" asks for 200 bytes of a 100-byte file.
  // manyRanges(100).substr(4) drops "0-0,", so the leading "1-1," repeats a range. The last row
  // has 50 parts plus 51 unsatisfiable ranges, which still totals 101.
  const RangeCase cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/100", "abcde"},
      {"bytes=-3", 206, "bytes 97-99/100", content_.substr(97)},
      {"bytes=98-", 206, "bytes 98-99/100", content_.substr(98)},
      {"bytes=95-100000", 206, "bytes 95-99/100", content_.substr(95)},
      {"bytes=-1000", 206, "bytes 0-99/100", "*"},
      {"bytes = 1-2 ", 200, "", "*"},  // not the unit "bytes"
      {"bytes=+5-9", 416, "bytes */100", "invalid range\n"},
      {"bytes=-", 416, "bytes */100", "invalid range\n"},
      {"BYTES=1-2", 206, "bytes 1-2/100", "bc"},
      {"bytes=100-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=200-300,400-", 416, "bytes */100", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "bytes */100", "invalid range\n"},
      {"bytes=abc", 416, "bytes */100", "invalid range\n"},
      {"bytes=1-2,x", 416, "bytes */100", "invalid range\n"},
      {"items=0-4", 200, "", "*"},
      {"bytes=0-,0-", 200, "", "*"},  // more bytes in all than the file has
      {"bytes=", 200, "", "*"},
      {"bytes=150-,2-3", 206, "bytes 2-3/100", "cd"},
      // Overlapping ranges, or more than a hundred, would repeat the file's
      // bytes with a part head each: the whole file is cheaper.
      {"bytes=0-0,0-0", 200, "", "*"},
      {"bytes=0-9,5-5", 200, "", "*"},
      {"bytes=-5,96-96", 200, "", "*"},
      {"bytes=" + manyRanges(101), 200, "", "*"},
      {"bytes=1-1," + manyRanges(100).substr(4), 200, "", "*"},
      // Fifty parts and fifty-one ranges past the end: still over a hundred.
      {"bytes=" + manyRanges(50) + repeatedText(",200-300", 51), 200, "", "*"},
  };
  // A fresh writer for every case, with the range text as the failure label.
  for (const RangeCase& c : cases) {
    auto w = serve(get({{"Range", c.range}}), file_);
    EXPECT_EQ(w->status_, c.status) << c.range;
    EXPECT_EQ(w->get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w->body, c.body == "*" ? content_ : c.body) << c.range;
    // A partial answer must announce exactly the bytes it sent.
    if (c.status == 206) {
      EXPECT_EQ(w->get("Content-Length"), std::to_string(w->body.size())) << c.range;
    }
    // Last-Modified is sent with every answer except a 416 refusal.
    EXPECT_EQ(w->header_.has("Last-Modified"), c.status != 416) << c.range;
  }
}

// Parts come back in request order. The suffix "-2" is resolved to 98-99 inside its part. Each
// part carries its own Content-Range and the file's Content-Type, and the body ends with
// "--boundary--".
TEST_F(FileSendTest, SeveralRangesGiveAMultipartBodyOfExactLength) {
  auto w = serve(get({{"Range", "bytes=0-1,-2,10-12"}}), file_);
  ASSERT_EQ(w->status_, 206);
  std::string type = w->get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  // The boundary chosen by the server must be 60 characters long.
  EXPECT_EQ(b.size(), 60u);
  std::string expected = "--" + b + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/css; charset=utf-8\r\n\r\nab" +
                         "\r\n--" + b + "\r\nContent-Range: bytes 98-99/100\r\nContent-Type: text/css; charset=utf-8\r\n\r\n" +
                         content_.substr(98) + "\r\n--" + b +
                         "\r\nContent-Range: bytes 10-12/100\r\nContent-Type: text/css; charset=utf-8\r\n\r\nklm" +
                         "\r\n--" + b + "--\r\n";
  EXPECT_EQ(w->body, expected);
  // The length is announced before the parts are written, so it must equal the exact multipart
  // size.
  EXPECT_EQ(w->get("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(w->header_.has("Content-Range"));

  // A hundred disjoint ranges are still served as parts; adjacent is not overlapping.
  auto hundred = serve(get({{"Range", "bytes=" + manyRanges(100)}}), file_);
  EXPECT_EQ(hundred->status_, 206);
  std::size_t parts = 0;
  // Each search resumes one past the previous hit, counting part heads. The ranges 0-0 to 99-99
  // touch but do not overlap, giving 100 parts.
  for (std::size_t at = hundred->body.find("Content-Range: "); at != std::string::npos;
       at = hundred->body.find("Content-Range: ", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 100u);
}

// Request headers, method and expected status for one precondition check.
struct ConditionCase {
  std::map<std::string, std::string> headers;
  std::string method;
  int status;
};

TEST_F(FileSendTest, PreconditionsAgainstTheModificationTime) {
  // One second before and one second after the file's modification time.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string after = "Tue, 14 Nov 2023 22:13:21 GMT";
  // If-Modified-Since at or after the mtime gives 304 for GET and HEAD, and the RFC 850 and
  // asctime forms are read too. An unreadable date and POST ignore it. With no ETag, a quoted
  // If-Match fails, while "*" passes and skips If-Unmodified-Since. If-None-Match "*" gives 304
  // for GET but 412 for POST. A non-matching tag makes If-Modified-Since ignored. If-Range honours
  // the range only for the exact date.
  const ConditionCase cases[] = {
      {{{"If-Modified-Since", kModifiedText}}, "GET", 304},
      {{{"If-Modified-Since", after}}, "GET", 304},
      {{{"If-Modified-Since", before}}, "GET", 200},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, "GET", 304},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, "GET", 304},
      {{{"If-Modified-Since", "yesterday"}}, "GET", 200},
      {{{"If-Modified-Since", kModifiedText}}, "POST", 200},
      {{{"If-Modified-Since", kModifiedText}}, "HEAD", 304},
      {{{"If-Unmodified-Since", before}}, "GET", 412},
      {{{"If-Unmodified-Since", kModifiedText}}, "GET", 200},
      {{{"If-Match", "\"abc\""}}, "GET", 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, "GET", 200},
      {{{"If-None-Match", "*"}}, "GET", 304},
      {{{"If-None-Match", "*"}}, "POST", 412},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModifiedText}}, "GET", 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, "GET", 206},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, "GET", 200},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, "GET", 200},
      {{{"Range", "bytes=0-1"}, {"If-Modified-Since", before}}, "GET", 206},
  };
  for (const ConditionCase& c : cases) {
    auto w = serve(get(c.headers, "/site.css", c.method), file_);
    // The label names the alphabetically first header, e.g. "If-Range" before "Range".
    std::string label = c.method + " " + c.headers.begin()->first + ": " + c.headers.begin()->second;
    EXPECT_EQ(w->status_, c.status) << label;
    // Refusals and not-modified answers carry neither a body nor a Content-Type.
    if (c.status == 304 || c.status == 412) {
      EXPECT_TRUE(w->body.empty()) << label;
      EXPECT_FALSE(w->header_.has("Content-Type")) << label;
    }
  }
}

// The extension is matched without regard to case ("app.JS"). An unknown or missing extension
// falls back to sniffing the HTML written into the file.
TEST_F(FileSendTest, ContentTypeFromTheExtensionElseSniffedAndAPresetTypeKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.JS", "text/javascript; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"data.json", "application/json"},
      {"page.unknownext", "text/html; charset=utf-8"},
      {"noextension", "text/html; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) {
    auto w = serve(get({}, "/" + name), write(name, "<html><body>hi</body></html>"));
    EXPECT_EQ(w->get("Content-Type"), type) << name;
  }
  // Built by hand because serve makes its own writer, and this case needs a Content-Type set
  // before serving.
  auto preset = std::make_unique<RecordingWriter>();
  preset->header().set("Content-Type", "application/x-custom");
  Request request = get();
  FileAccessPolicy anywhere;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, serveFile(*preset, request, file_, anywhere), boost::asio::detached);
  io.run();
  EXPECT_EQ(preset->get("Content-Type"), "application/x-custom");
}

// A ".." segment is refused with 400 whichever slash separates it. A missing file, or a path that
// treats a regular file as a directory, gives 404. A directory or a FIFO gives 403. Every refusal
// is plain text.
TEST_F(FileSendTest, RefusalsBeforeAnyFileIsSent) {
  fs::create_directory(dir_ + "/sub");
  std::string fifo = dir_ + "/pipe.txt";
  // ASSERT stops the test if the FIFO cannot be created.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string urlPath;
    std::string file;
    int status;
    std::string body;
  } cases[] = {
      {"/a/../site.css", file_, 400, "invalid URL path\n"},
      {"/a\\..\\site.css", file_, 400, "invalid URL path\n"},
      {"/missing.css", dir_ + "/missing.css", 404, "404 page not found\n"},
      {"/site.css/x", file_ + "/x", 404, "404 page not found\n"},
      {"/sub", dir_ + "/sub", 403, "403 Forbidden\n"},
      {"/pipe.txt", fifo, 403, "403 Forbidden\n"},  // a FIFO must not hold the thread
  };
  for (const Case& c : cases) {
    auto w = serve(get({}, c.urlPath), c.file);
    EXPECT_EQ(w->status_, c.status) << c.urlPath;
    EXPECT_EQ(w->body, c.body) << c.urlPath;
    EXPECT_EQ(w->get("Content-Type"), "text/plain; charset=utf-8") << c.urlPath;
  }
}

// The redirect is decided from the URL path alone, since the file served is site.css. The raw
// query follows "?" after "./".
TEST_F(FileSendTest, IndexFileByNameRedirectsToItsDirectoryKeepingTheQuery) {
  Request r = get({}, "/docs/index.html");
  r.rawQuery = "a=1&b=2";
  auto w = serve(r, file_);
  EXPECT_EQ(w->status_, 301);
  EXPECT_EQ(w->get("Location"), "./?a=1&b=2");
  EXPECT_TRUE(w->body.empty());
}

// On an empty file every range, even a suffix, is ignored: 200 with length 0.
TEST_F(FileSendTest, EmptyFileIgnoresRanges) {
  std::string empty = write("empty.txt", "");
  for (std::string range : {"bytes=0-10", "bytes=-5", "bytes=5-"}) {
    auto w = serve(get({{"Range", range}}, "/empty.txt"), empty);
    EXPECT_EQ(w->status_, 200) << range;
    EXPECT_EQ(w->get("Content-Length"), "0") << range;
  }
}

// 300 KiB, with one 'y' at 12345 so any misplaced bytes fail the body comparison. The whole file
// must go out in a single sendFile from offset 0.
TEST_F(FileSendTest, LargeBodiesGoThroughTheWritersFileSending) {
  std::string big(300 * 1024, 'x');
  big[12345] = 'y';
  std::string path = write("big.bin", big);
  auto w = serve(get({}, "/big.bin"), path);
  EXPECT_EQ(w->status_, 200);
  EXPECT_EQ(w->body, big);
  ASSERT_EQ(w->fileSends.size(), 1u);
  EXPECT_EQ(w->fileSends[0], std::make_pair(std::uint64_t{0}, std::uint64_t{big.size()}));
}

TEST_F(FileSendTest, ConfinedPolicyFollowsTheRealPathOfTheOpenedFile) {
  fs::create_directories(dir_ + "/root/inner");
  fs::create_directories(dir_ + "/outside");
  std::string secret = write("outside/secret.txt", "secret");
  write("root/inner/ok.txt", "fine");
  fs::create_symlink(secret, dir_ + "/root/leak.txt");
  fs::create_symlink(dir_ + "/root/inner/ok.txt", dir_ + "/root/link.txt");
  fs::create_symlink(dir_ + "/root", dir_ + "/rootlink");
  // A confined policy checks the real path of the opened file against its roots. leak.txt resolves
  // outside root, giving 403, and an empty root list admits nothing.
  FileAccessPolicy confined{true, {dir_ + "/root"}};
  FileAccessPolicy viaLink{true, {dir_ + "/rootlink"}};
  FileAccessPolicy nowhere{true, {}};
  struct Case {
    std::string file;
    FileAccessPolicy policy;
    int status;
  } cases[] = {
      {dir_ + "/root/leak.txt", confined, 403},
      {dir_ + "/root/leak.txt", {}, 200},
      {dir_ + "/root/link.txt", confined, 200},
      {dir_ + "/root/inner/ok.txt", viaLink, 200},  // a root that is itself a link is resolved
      {dir_ + "/root/inner/ok.txt", nowhere, 403},
  };
  for (const Case& c : cases) {
    // The URL path is the same every time, so the outcome depends only on the file and the policy.
    auto w = serve(get({}, "/x.txt"), c.file, c.policy);
    EXPECT_EQ(w->status_, c.status) << c.file;
  }
}

// serveOpenFile takes a descriptor already open plus a name. The test keeps both descriptors
// across cases and closes them itself at the end.
TEST_F(FileSendTest, AFileAlreadyOpenIsAnsweredByTheSameRules) {
  fs::create_directory(dir_ + "/sub");
  int file = ::open(file_.c_str(), O_RDONLY);
  int directory = ::open((dir_ + "/sub").c_str(), O_RDONLY);
  struct Case {
    Request request;
    int fd;
    int status;
    std::string body;
  } cases[] = {
      {get({{"Range", "bytes=0-2"}}), file, 206, "abc"},
      {get({}, "/a/../site.css"), file, 400, "invalid URL path\n"},
      {get({}, "/sub"), directory, 403, "403 Forbidden\n"},
  };
  FileAccessPolicy anywhere;
  for (const Case& c : cases) {
    auto w = std::make_unique<RecordingWriter>();
    boost::asio::io_context io;
    boost::asio::co_spawn(io, serveOpenFile(*w, c.request, c.fd, file_, anywhere), boost::asio::detached);
    io.run();
    EXPECT_EQ(w->status_, c.status) << c.request.path;
    EXPECT_EQ(w->body, c.body) << c.request.path;
  }
  ::close(file);
  ::close(directory);
}

}  // namespace
}  // namespace torvane::http
