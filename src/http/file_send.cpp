// Sending a file as a static resource by the usual HTTP rules: content type,
// Last-Modified with the conditional headers, byte ranges. The file's bytes
// go from the descriptor to the writer piece by piece (sendfile on plain
// connections), never read into memory whole.
#include <algorithm>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <optional>

#include "http/http.hpp"
#include "http/http_date.hpp"

namespace torvane::http {
namespace {

constexpr std::size_t kSniffLength = 512;
// Bodies up to this size are read and written as one piece, so that the
// writer can send them together with the head.
constexpr std::uint64_t kInlineBodyLimit = 16 * 1024;

// ---- small text helpers ---------------------------------------------------------

std::string_view trimHttpSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value;
}

// ".." as a segment, with "/" or "\" as separators: a path that some file
// layer could read as climbing upwards.
bool containsDotDotSegment(std::string_view path) {
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

// The extension of the last element of a file path, with its ".".
std::string_view extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// ---- HTTP dates -----------------------------------------------------------------

// Reads one of the three date forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
class DateReader {
 public:
  explicit DateReader(std::string_view text) : s_(text) {}

  std::optional<std::int64_t> read() {
    for (auto form : {&DateReader::imfFixdate, &DateReader::rfc850, &DateReader::asctime}) {
      DateReader attempt(s_);
      if ((attempt.*form)() && attempt.pos_ == attempt.s_.size()) return attempt.toUnixSeconds();
    }
    return std::nullopt;
  }

 private:
  bool imfFixdate() {
    return dayName(false) && literal(", ") && number(2, day_) && literal(" ") && month() && literal(" ") &&
           number(4, year_) && literal(" ") && clock() && literal(" GMT");
  }

  bool rfc850() {
    if (!(dayName(true) && literal(", ") && number(2, day_) && literal("-") && month() && literal("-") &&
          number(2, year_) && literal(" ") && clock() && literal(" GMT"))) {
      return false;
    }
    year_ += year_ < 69 ? 2000 : 1900;
    return true;
  }

  bool asctime() {
    if (!(dayName(false) && literal(" ") && month() && literal(" "))) return false;
    bool dayRead = literal(" ") ? number(1, day_) : number(2, day_);
    return dayRead && literal(" ") && clock() && literal(" ") && number(4, year_);
  }

  bool clock() { return number(2, hour_) && literal(":") && number(2, minute_) && literal(":") && number(2, second_); }

  bool literal(std::string_view text) {
    if (s_.substr(pos_).substr(0, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }

  bool number(int digits, int& out) {
    if (s_.size() - pos_ < static_cast<std::size_t>(digits)) return false;
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char c = s_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(digits);
    return true;
  }

  bool dayName(bool longForm) {
    static constexpr std::string_view kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kLong[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                 "Friday", "Saturday", "Sunday"};
    for (int i = 0; i < 7; ++i) {
      if (literal(longForm ? kLong[i] : kShort[i])) return true;
    }
    return false;
  }

  bool month() {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
      if (literal(kMonths[i])) {
        month_ = i + 1;
        return true;
      }
    }
    return false;
  }

  std::optional<std::int64_t> toUnixSeconds() const {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year_ % 4 == 0 && year_ % 100 != 0) || year_ % 400 == 0;
    int monthDays = kDays[month_ - 1] + (month_ == 2 && leap ? 1 : 0);
    if (day_ < 1 || day_ > monthDays || hour_ > 23 || minute_ > 59 || second_ > 59) return std::nullopt;
    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
    std::int64_t y = year_ - (month_ <= 2 ? 1 : 0);
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yearOfEra = y - era * 400;
    std::int64_t dayOfYear = (153 * (month_ + (month_ > 2 ? -3 : 9)) + 2) / 5 + day_ - 1;
    std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    std::int64_t days = era * 146097 + dayOfEra - 719468;
    return days * 86400 + hour_ * 3600 + minute_ * 60 + second_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int day_ = 0, month_ = 0, year_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};

std::optional<std::int64_t> parseHttpDate(std::string_view text) { return DateReader(text).read(); }

// ---- preconditions --------------------------------------------------------------

// The file carries no entity tag, so a listed tag never matches it; only "*"
// (any current representation) does.
enum class Condition { None, True, False };

// Length of the entity tag (W/"..." or "...") at the start of s, 0 when none.
std::size_t entityTagLength(std::string_view s) {
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return 0;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return 0;
  }
  return 0;
}

// Walks a list of entity tags; true when "*" comes before the list ends or
// stops being well formed.
bool tagListHasWildcard(std::string_view list) {
  for (;;) {
    list = trimHttpSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::size_t tag = entityTagLength(list);
    if (tag == 0) return false;
    list.remove_prefix(tag);
  }
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Condition ifMatch(const Request& r) {
  std::string_view value = r.header.get("If-Match");
  if (value.empty()) return Condition::None;
  return tagListHasWildcard(value) ? Condition::True : Condition::False;
}

Condition ifNoneMatch(const Request& r) {
  std::string_view value = r.header.get("If-None-Match");
  if (value.empty()) return Condition::None;
  return tagListHasWildcard(value) ? Condition::False : Condition::True;
}

// A zero modification time (the epoch) counts as unknown.
Condition ifUnmodifiedSince(const Request& r, std::int64_t modified) {
  std::string_view value = r.header.get("If-Unmodified-Since");
  if (value.empty() || modified == 0) return Condition::None;
  auto since = parseHttpDate(value);
  if (!since) return Condition::None;
  return modified <= *since ? Condition::True : Condition::False;
}

Condition ifModifiedSince(const Request& r, std::int64_t modified) {
  if (!isGetOrHead(r)) return Condition::None;
  std::string_view value = r.header.get("If-Modified-Since");
  if (value.empty() || modified == 0) return Condition::None;
  auto since = parseHttpDate(value);
  if (!since) return Condition::None;
  return modified <= *since ? Condition::False : Condition::True;
}

// If-Range holds an entity tag (never ours) or a date that must equal the
// modification time exactly.
Condition ifRange(const Request& r, std::int64_t modified) {
  if (!isGetOrHead(r)) return Condition::None;
  std::string_view value = r.header.get("If-Range");
  if (value.empty()) return Condition::None;
  if (entityTagLength(trimHttpSpace(value)) > 0 || modified == 0) return Condition::False;
  auto date = parseHttpDate(value);
  return date && *date == modified ? Condition::True : Condition::False;
}

enum class Precondition { Proceed, NotModified, Failed };

struct PreconditionResult {
  Precondition outcome = Precondition::Proceed;
  bool honourRange = false;
};

// The order of evaluation is the one HTTP prescribes: If-Match, else
// If-Unmodified-Since; then If-None-Match, else If-Modified-Since; then If-Range.
PreconditionResult checkPreconditions(const Request& r, std::int64_t modified) {
  Condition match = ifMatch(r);
  if (match == Condition::None) match = ifUnmodifiedSince(r, modified);
  if (match == Condition::False) return {Precondition::Failed};
  switch (ifNoneMatch(r)) {
    case Condition::False:
      return {isGetOrHead(r) ? Precondition::NotModified : Precondition::Failed};
    case Condition::None:
      if (ifModifiedSince(r, modified) == Condition::False) return {Precondition::NotModified};
      break;
    case Condition::True:
      break;
  }
  bool honourRange = !r.header.get("Range").empty() && ifRange(r, modified) != Condition::False;
  return {Precondition::Proceed, honourRange};
}

// ---- byte ranges ----------------------------------------------------------------

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

struct RangeRequest {
  enum Kind { Whole, Parts, Unsatisfiable, Malformed } kind = Whole;
  std::vector<ByteRange> ranges;
};

// One range of a Range header; nullopt when it is malformed, a zero length when it lies
// wholly outside the file.
std::optional<ByteRange> parseOneRange(std::string_view rangeText, std::uint64_t size) {
  std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view first = trimHttpSpace(rangeText.substr(0, dash));
  std::string_view last = trimHttpSpace(rangeText.substr(dash + 1));
  if (first.empty()) {
    auto suffix = parseDigits(last);
    if (!suffix) return std::nullopt;
    std::uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length};
  }
  auto start = parseDigits(first);
  if (!start) return std::nullopt;
  if (last.empty()) return ByteRange{*start, *start < size ? size - *start : 0};
  auto end = parseDigits(last);
  if (!end || *end < *start) return std::nullopt;
  if (*start >= size) return ByteRange{*start, 0};
  return ByteRange{*start, std::min(*end, size - 1) - *start + 1};
}

// More ranges than this in one header are answered with the whole file: each
// part costs a head of its own, so a long list of tiny ranges would make the
// answer many times larger than the file.
constexpr std::size_t kMaxRanges = 100;

// Whether two of the ranges share a byte.
bool rangesOverlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

// A header in another unit than bytes is ignored, as HTTP requires; a
// malformed byte range is refused. Ranges beyond the end are clipped; ones
// asking for more bytes in all than the file has, overlapping ones, and more
// than kMaxRanges are ignored, since they can only be a mistake or an attempt
// to make the server repeat itself.
RangeRequest parseRangeHeader(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = trimHttpSpace(header);
  if (header.size() < 6 || !equalsIgnoreCase(header.substr(0, 6), "bytes=")) return out;
  bool outside = false;
  std::size_t count = 0;
  std::string_view list = header.substr(6);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view rangeText = trimHttpSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (rangeText.empty()) continue;
    if (++count > kMaxRanges) return RangeRequest{};
    auto range = parseOneRange(rangeText, size);
    if (!range) return RangeRequest{RangeRequest::Malformed, {}};
    if (range->length == 0) {
      outside = true;
      continue;
    }
    out.ranges.push_back(*range);
  }
  std::uint64_t total = 0;
  for (const ByteRange& r : out.ranges) total += r.length;
  if (out.ranges.empty()) {
    // An empty file has no byte to offer; clients that always send a Range get it whole.
    if (outside && size > 0) out.kind = RangeRequest::Unsatisfiable;
    return out;
  }
  if (total > size || rangesOverlap(out.ranges)) return RangeRequest{};
  out.kind = RangeRequest::Parts;
  return out;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return format("bytes %d-%d/%d", r.start, r.start + r.length - 1, size);
}

std::string multipartBoundary() {
  unsigned char random[30];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  for (; filled < sizeof random; ++filled) random[filled] = static_cast<unsigned char>(std::rand());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : random) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ---- the open file --------------------------------------------------------------

struct OpenFailure {
  int status = 0;  // 0 when the file is open and may be sent
  std::string_view text;
};

OpenFailure failureOfOpen(int error) {
  if (error == ENOENT || error == ENOTDIR) return {404, "404 page not found"};
  if (error == EACCES || error == EPERM) return {403, "403 Forbidden"};
  return {500, "500 Internal Server Error"};
}

int openForSending(const std::string& path) {
  // Without blocking: a FIFO would otherwise hold the thread until a writer appears.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

// Only regular files lying where the policy allows are sent.
OpenFailure checkOpenFileStatus(int fd, const FileAccessPolicy& policy, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || !openFileAllowed(fd, policy)) return {403, "403 Forbidden"};
  return {};
}

OpenFailure checkOpenFile(int fd, const FileAccessPolicy& policy, struct stat& info) {
  if (::fstat(fd, &info) != 0) return {500, "500 Internal Server Error"};
  return checkOpenFileStatus(fd, policy, info);
}

// From the extension, else sniffed from the first bytes; both give text
// that lives as long as the process.
std::string_view contentTypeOf(int fd, std::string_view path) {
  std::string_view byName = contentTypeByExtension(extensionOf(path));
  if (!byName.empty()) return byName;
  char head[kSniffLength];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  return sniffContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// ---- writing ----------------------------------------------------------------------

// Reads length bytes from offset into `into`, which has room for them.
Error readExactly(int fd, std::uint64_t offset, std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(n == 0 ? "unexpected end of file" : std::strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  return Error();
}

static_assert(kInlineBodyLimit <= kCopyBufferSize, "a small body is read into one pooled buffer");

Task<Error> sendRange(ResponseWriter& w, int fd, std::uint64_t offset, std::uint64_t length) {
  if (length > kInlineBodyLimit) co_return co_await w.sendFile(fd, offset, length);
  // Through a pooled buffer: the writer copies what it keeps, so the bytes
  // need no memory of their own.
  BufferPool::Buffer buffer = syncBufferPool().get();
  std::span<char> data(reinterpret_cast<char*>(buffer.get()), static_cast<std::size_t>(length));
  Error failure = readExactly(fd, offset, data);
  if (!failure) failure = co_await w.write(std::string_view(data.data(), data.size()));
  syncBufferPool().put(std::move(buffer));
  co_return failure;
}

void setContentLength(Header& h, std::uint64_t length) {
  // A writer that changes the encoding decides the length itself.
  if (h.has("Content-Encoding")) return;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  h.set("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// A file's Last-Modified value. The last one formatted is kept per thread:
// a file asked for again and again gets its text without the few hundred
// instructions of calendar arithmetic.
std::string_view lastModifiedText(std::int64_t modified) {
  thread_local std::int64_t cachedSecond = 0;
  thread_local detail::HttpDateText cached;
  thread_local std::size_t length = 0;
  if (length == 0 || modified != cachedSecond) {
    length = detail::writeHttpDate(modified, cached);
    cachedSecond = modified;
  }
  return std::string_view(cached.data(), length);
}

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  w.writeHeader(304);
}

// The head of a whole-file answer; true when a body follows. Not a
// coroutine of its own: this is the common answer, spared a frame.
bool startWhole(ResponseWriter& w, const Request& r, std::uint64_t size) {
  setContentLength(w.header(), size);
  w.writeHeader(200);
  return r.method != "HEAD" && size > 0;
}

Task<void> sendSingleRange(ResponseWriter& w, const Request& r, int fd, std::uint64_t size, const ByteRange& range) {
  w.header().set("Content-Range", contentRange(range, size));
  setContentLength(w.header(), range.length);
  w.writeHeader(206);
  if (r.method == "HEAD") co_return;
  co_await sendRange(w, fd, range.start, range.length);
}

Task<void> sendMultipart(ResponseWriter& w, const Request& r, int fd, std::uint64_t size,
                         const std::vector<ByteRange>& ranges, std::string_view type) {
  std::string boundary = multipartBoundary();
  std::vector<std::string> partHeads;
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    std::string head = partHeads.empty() ? "" : "\r\n";
    head.append("--").append(boundary).append("\r\nContent-Range: ").append(contentRange(range, size));
    head.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
    total += head.size() + range.length;
    partHeads.push_back(std::move(head));
  }
  std::string closing = "\r\n--" + boundary + "--\r\n";
  total += closing.size();

  w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  setContentLength(w.header(), total);
  w.writeHeader(206);
  if (r.method == "HEAD") co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (co_await w.write(partHeads[i])) co_return;
    if (co_await sendRange(w, fd, ranges[i].start, ranges[i].length)) co_return;
  }
  co_await w.write(closing);
}

Task<void> sendOpenFile(ResponseWriter& w, const Request& r, int fd, const struct stat& info, std::string_view path) {
  Header& h = w.header();
  std::int64_t modified = info.st_mtim.tv_sec;
  bool modifiedKnown = !(info.st_mtim.tv_sec == 0 && info.st_mtim.tv_nsec == 0);
  if (!modifiedKnown) modified = 0;
  if (modifiedKnown) h.set("Last-Modified", lastModifiedText(modified));

  PreconditionResult pre = checkPreconditions(r, modified);
  if (pre.outcome == Precondition::Failed) {
    w.writeHeader(412);
    co_return;
  }
  if (pre.outcome == Precondition::NotModified) {
    writeNotModified(w);
    co_return;
  }

  // A type chosen earlier (by the site's rules) is kept; it is copied out
  // of the field that set() replaces.
  std::string chosen;
  std::string_view type;
  if (h.has("Content-Type")) {
    chosen = h.get("Content-Type");
    type = chosen;
    h.set("Content-Type", type);
  } else {
    type = contentTypeOf(fd, path);
    h.add("Content-Type", type);
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  RangeRequest ranges = pre.honourRange ? parseRangeHeader(r.header.get("Range"), size) : RangeRequest{};
  if (ranges.kind == RangeRequest::Unsatisfiable || ranges.kind == RangeRequest::Malformed) {
    h.del("Last-Modified");  // describes the file, not this error
    h.set("Content-Range", format("bytes */%d", size));
    bool malformed = ranges.kind == RangeRequest::Malformed;
    co_await replyError(w, 416, malformed ? "invalid range" : "invalid range: failed to overlap");
    co_return;
  }
  h.set("Accept-Ranges", "bytes");
  if (ranges.kind == RangeRequest::Whole) {
    if (startWhole(w, r, size)) co_await sendRange(w, fd, 0, size);
  } else if (ranges.ranges.size() == 1) {
    co_await sendSingleRange(w, r, fd, size, ranges.ranges.front());
  } else {
    co_await sendMultipart(w, r, fd, size, ranges.ranges, type);
  }
}

// "./" with the query kept: a request for an index file by name goes to its directory.
void redirectToDirectory(ResponseWriter& w, const Request& r) {
  std::string target = "./";
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header().set("Location", target);
  w.writeHeader(301);
}

// Whether the request path alone decides the answer, before any file is read.
bool answeredByRequestPath(const Request& r) {
  return containsDotDotSegment(r.path) || r.path.ends_with("/index.html");
}

Task<void> answerByRequestPath(ResponseWriter& w, const Request& r) {
  if (containsDotDotSegment(r.path)) {
    co_await replyError(w, 400, "invalid URL path");
  } else {
    redirectToDirectory(w, r);
  }
}

// ---- where a file really lies -------------------------------------------------------

std::optional<std::string> realPathOfDescriptor(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

bool openFileAllowed(int fd, const FileAccessPolicy& policy) {
  if (!policy.confined) return true;
  auto real = realPathOfDescriptor(fd);
  if (!real) return false;
  // A real path lying below a clean root's text proves that root real as
  // well, which spares resolving the roots on the common path.
  for (const std::string& root : policy.allowedRoots) {
    if (isWithin(*real, root)) return true;
  }
  for (const std::string& root : policy.allowedRoots) {
    auto realRoot = realPathOf(root);
    if (realRoot && isWithin(*real, *realRoot)) return true;
  }
  return false;
}

Task<void> serveFile(ResponseWriter& w, const Request& r, const std::string& path, const FileAccessPolicy& policy) {
  if (answeredByRequestPath(r)) {
    co_await answerByRequestPath(w, r);
    co_return;
  }
  int fd = openForSending(path);
  int openError = errno;
  FileDescriptor file(fd);
  OpenFailure failure = fd < 0 ? failureOfOpen(openError) : OpenFailure{};
  struct stat info {};
  if (failure.status == 0) failure = checkOpenFile(fd, policy, info);
  if (failure.status != 0) {
    co_await replyError(w, failure.status, failure.text);
    co_return;
  }
  co_await sendOpenFile(w, r, fd, info, path);
}

Task<void> serveOpenFile(ResponseWriter& w, const Request& r, int fd, std::string_view path,
                         const FileAccessPolicy& policy) {
  if (answeredByRequestPath(r)) {
    co_await answerByRequestPath(w, r);
    co_return;
  }
  struct stat info {};
  OpenFailure failure = checkOpenFile(fd, policy, info);
  if (failure.status != 0) {
    co_await replyError(w, failure.status, failure.text);
    co_return;
  }
  co_await sendOpenFile(w, r, fd, info, path);
}

// Not a coroutine of its own, for it only picks the answer: the common
// path of a static file is spared a frame. What the task refers to is what
// the caller passed.
Task<void> serveOpenFile(ResponseWriter& w, const Request& r, int fd, const struct stat& info, std::string_view path,
                         const FileAccessPolicy& policy) {
  if (answeredByRequestPath(r)) return answerByRequestPath(w, r);
  OpenFailure failure = checkOpenFileStatus(fd, policy, info);
  if (failure.status != 0) return replyError(w, failure.status, failure.text);
  return sendOpenFile(w, r, fd, info, path);
}

}  // namespace torvane::http
