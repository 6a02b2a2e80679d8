// Header fields, request bodies with their limit, cancellation, and the
// protocol-independent answers (errors and redirects).
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <array>
#include <cstring>

#include "http/http.hpp"

namespace torvane::http {

namespace {

// Room for the fields of a usual request or answer, taken at the first
// field: growing one field at a time would reallocate four times on the way.
constexpr std::size_t kUsualFieldCount = 16;
// A cleared header keeps at most this many fields for reuse, and only ones
// whose texts hold no more than this much room: a huge value is not kept.
constexpr std::size_t kSpareFieldCount = kUsualFieldCount;
constexpr std::size_t kSpareFieldRoom = 256;

// Each byte of a key in the case it takes: [0] inside a word, [1] at a
// word's start. Every field added passes through this, so it is a look-up.
constexpr std::array<std::array<char, 256>, 2> kKeyCase = [] {
  std::array<std::array<char, 256>, 2> table{};
  for (int c = 0; c < 256; ++c) {
    table[0][c] = table[1][c] = static_cast<char>(c);
  }
  for (int c = 'a'; c <= 'z'; ++c) {
    table[1][c] = static_cast<char>(c - 'a' + 'A');
    table[0][c - 'a' + 'A'] = static_cast<char>(c);
  }
  return table;
}();

void canonicalizeInPlace(std::string& key) {
  bool upper = true;
  for (char& c : key) {
    c = kKeyCase[upper][static_cast<unsigned char>(c)];
    upper = c == '-';
  }
}

// The keys Header::Known numbers, in lower case, in its order; the rest of
// the list is the keys common enough to be worth recognising.
constexpr std::string_view kKnownKeys[] = {
    "",
    "connection",
    "keep-alive",
    "proxy-connection",
    "transfer-encoding",
    "upgrade",
    "date",
    "server",
    "content-type",
    "content-length",
    "content-range",
    "content-encoding",
    "last-modified",
    "accept-ranges",
    "etag",
    "cache-control",
    "expires",
    "vary",
    "location",
    "set-cookie",
    "x-content-type-options",
    "x-frame-options",
    "x-xss-protection",
    "referrer-policy",
    "strict-transport-security",
    "host",
    "user-agent",
    "accept",
    "accept-encoding",
    "accept-language",
    "cookie",
    "referer",
    "range",
    "if-modified-since",
    "if-unmodified-since",
    "if-none-match",
    "if-match",
    "if-range",
    "authorization",
    "origin",
    "x-forwarded-for",
    "x-forwarded-proto",
    "x-real-ip",
};
constexpr std::size_t kKnownCount = std::size(kKnownKeys);
constexpr std::size_t kKnownRoom = 32;  // longer than any known key
static_assert(kKnownKeys[static_cast<std::size_t>(Header::Known::date)] == "date");
static_assert(kKnownKeys[static_cast<std::size_t>(Header::Known::upgrade)] == "upgrade");
static_assert(kKnownKeys[static_cast<std::size_t>(Header::Known::server)] == "server");
static_assert(kKnownKeys[static_cast<std::size_t>(Header::Known::contentType)] == "content-type");
static_assert(kKnownKeys[static_cast<std::size_t>(Header::Known::contentLength)] == "content-length");

// A known key spelt three ways, padded so that it is compared eight bytes
// at a time: in lower case, in canonical case, and a mask with 0x20 where
// the key has a letter (a byte of the key looked up, or-ed with the mask,
// equals the lower-case byte exactly when it is that byte in either case).
struct KnownSpelling {
  std::array<char, kKnownRoom> lower{};
  std::array<char, kKnownRoom> canonical{};
  std::array<char, kKnownRoom> mask{};
};

constexpr std::array<KnownSpelling, kKnownCount> kKnownSpellings = [] {
  std::array<KnownSpelling, kKnownCount> out{};
  for (std::size_t i = 0; i < kKnownCount; ++i) {
    bool upper = true;
    for (std::size_t j = 0; j < kKnownKeys[i].size(); ++j) {
      char c = kKnownKeys[i][j];
      bool letter = c >= 'a' && c <= 'z';
      out[i].lower[j] = c;
      out[i].canonical[j] = letter && upper ? static_cast<char>(c - 'a' + 'A') : c;
      out[i].mask[j] = letter ? 0x20 : 0;
      upper = c == '-';
    }
  }
  return out;
}();

// Known keys by length and first and last letters, in a table probed from
// that slot on: most keys that are not known find an empty slot at once.
constexpr std::size_t kKnownSlots = 128;

constexpr std::size_t knownSlot(std::string_view key) {
  auto lower = [](char c) { return static_cast<std::size_t>(static_cast<unsigned char>(c) | 0x20); };
  return (key.size() * 7 + lower(key.front()) * 3 + lower(key.back())) % kKnownSlots;
}

constexpr std::array<std::uint8_t, kKnownSlots> kKnownSlotTable = [] {
  std::array<std::uint8_t, kKnownSlots> table{};
  for (std::size_t i = 1; i < kKnownCount; ++i) {
    std::size_t slot = knownSlot(kKnownKeys[i]);
    while (table[slot] != 0) slot = (slot + 1) % kKnownSlots;
    table[slot] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

std::uint64_t word(const char* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

// Whether key is the known key spelt, in any case; key.size() is that of the
// known key. Eight bytes at a time, the last eight overlapping.
bool sameKnown(std::string_view key, const KnownSpelling& known) {
  const char* k = key.data();
  std::size_t n = key.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if ((k[i] | known.mask[i]) != known.lower[i]) return false;
    }
    return true;
  }
  for (std::size_t at = 0;; at += 8) {
    if (at > n - 8) at = n - 8;
    if ((word(k + at) | word(known.mask.data() + at)) != word(known.lower.data() + at)) return false;
    if (at == n - 8) return true;
  }
}

Header::Known findKnown(std::string_view key) {
  if (key.empty() || key.size() >= kKnownRoom) return Header::Known::none;
  for (std::size_t slot = knownSlot(key);; slot = (slot + 1) % kKnownSlots) {
    std::size_t i = kKnownSlotTable[slot];
    if (i == 0) return Header::Known::none;
    if (kKnownKeys[i].size() == key.size() && sameKnown(key, kKnownSpellings[i])) return Header::Known(i);
  }
}

// Gives the field its key in canonical case, copied whole for a known key.
// A field reused for the key it had (a header reused for the next answer
// takes the same keys in the same order) already holds that text: the key
// of a known field is only ever its canonical spelling.
void assignKey(Header::Field& field, std::string_view key) {
  Header::Known known = findKnown(key);
  if (known != Header::Known::none) {
    if (field.known != known) {
      field.key.assign(kKnownSpellings[static_cast<std::size_t>(known)].canonical.data(), key.size());
      field.known = known;
    }
    return;
  }
  field.known = Header::Known::none;
  field.key.assign(key);
  canonicalizeInPlace(field.key);
}

// Whether a field's texts have grown too large to be kept for reuse.
bool tooLargeToKeep(const Header::Field& field) {
  return field.key.capacity() + field.value.capacity() > kSpareFieldRoom;
}

// Field names are compared on every look-up of every answer; most differ in
// length, which is told without a call.
inline bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equalsIgnoreCase(a, b);
}

}  // namespace

std::string Header::canonicalKey(std::string_view key) {
  std::string out(key);
  canonicalizeInPlace(out);
  return out;
}

std::string_view Header::lowerCaseKey(Known key) { return kKnownKeys[static_cast<std::size_t>(key)]; }

Header& Header::operator=(const Header& other) {
  if (this != &other) {
    fields_.assign(other.fields().begin(), other.fields().end());
    live_ = fields_.size();
  }
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  fields_ = std::move(other.fields_);
  live_ = std::exchange(other.live_, 0);
  other.fields_.clear();
  return *this;
}

std::string_view Header::get(std::string_view key) const {
  for (const Field& f : fields()) {
    if (sameName(f.key, key)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields()) {
    if (sameName(f.key, key)) out.push_back(f.value);
  }
  return out;
}

bool Header::has(std::string_view key) const {
  for (const Field& f : fields()) {
    if (sameName(f.key, key)) return true;
  }
  return false;
}

void Header::set(std::string_view key, std::string_view value) {
  del(key);
  add(key, value);
}

void Header::add(std::string_view key, std::string_view value) {
  // A field taken out earlier, or room the list has: the list does not
  // grow, so views into its fields stay valid while the new one is filled.
  if (live_ < fields_.size() || fields_.size() < fields_.capacity()) {
    Field& field = live_ < fields_.size() ? fields_[live_] : fields_.emplace_back();
    assignKey(field, key);
    field.value.assign(value);
    ++live_;
    return;
  }
  // Copied before the list grows: the texts may be views into it.
  Field field;
  assignKey(field, key);
  field.value.assign(value);
  if (fields_.capacity() == 0) fields_.reserve(kUsualFieldCount);
  fields_.push_back(std::move(field));
  ++live_;
}

void Header::del(std::string_view key) {
  // Most deletions find nothing: the list is only read then.
  std::size_t i = 0;
  while (i < live_ && !sameName(fields_[i].key, key)) ++i;
  if (i == live_) return;
  // The fields kept close up in order; the ones taken out go behind them.
  std::size_t kept = i;
  for (++i; i < live_; ++i) {
    if (sameName(fields_[i].key, key)) continue;
    std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  // A field kept for reuse never holds large texts, so that clear() needs
  // to look only at the fields in use.
  for (i = kept; i < live_; ++i) {
    if (tooLargeToKeep(fields_[i])) fields_[i] = Field();
  }
  live_ = kept;
}

// Clearing keeps the fields for reuse, but no more of them than a usual
// header has, and none whose texts grew large: a huge value is not kept.
void Header::clear() {
  for (std::size_t i = 0; i < live_; ++i) {
    if (tooLargeToKeep(fields_[i])) fields_[i] = Field();
  }
  if (fields_.size() > kSpareFieldCount) fields_.resize(kSpareFieldCount);
  live_ = 0;
}

void Cancellation::onCancel(std::function<void()> callback) {
  if (cancelled_) {
    callback();
    return;
  }
  callbacks_.push_back(std::move(callback));
}

void Cancellation::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  auto callbacks = std::move(callbacks_);
  for (auto& cb : callbacks) cb();
}

namespace {

// The cancellation as a new exchange starts it: the same one emptied when
// nothing else holds it, else a new one.
std::shared_ptr<Cancellation> renewed(std::shared_ptr<Cancellation> previous) {
  if (previous == nullptr || previous.use_count() != 1) return std::make_shared<Cancellation>();
  *previous = Cancellation();
  return previous;
}

}  // namespace

Request::Request(std::shared_ptr<Cancellation> previous) : cancel_(renewed(std::move(previous))) {}

void Request::reset() {
  for (std::string* text : {&method, &requestUri, &path, &rawPath, &rawQuery, &proto, &host, &remoteAddr, &localAddr}) {
    text->clear();
  }
  header.clear();
  tls = false;
  contentLength = -1;
  body_ = nullptr;
  limit_ = UINT64_MAX;
  consumed_ = 0;
  limitExceeded_ = false;
  bodyEnded_ = false;
  cancel_ = renewed(std::move(cancel_));
}

Task<BodyRead> Request::readBody(std::span<char> into) {
  if (limitExceeded_) co_return BodyRead{0, Error(std::string(kBodyTooLarge))};
  if (body_ == nullptr || bodyEnded_) co_return BodyRead{};
  // Ask for one byte more than the limit allows so that a body of exactly the
  // limit ends cleanly while a longer one is caught.
  std::uint64_t room = limit_ - consumed_;
  if (room < into.size()) into = into.first(static_cast<std::size_t>(room) + (room < UINT64_MAX ? 1 : 0));
  BodyRead got = co_await body_->read(into);
  if (got.error) co_return got;
  if (got.bytes == 0) {
    bodyEnded_ = true;
    co_return got;
  }
  consumed_ += got.bytes;
  if (consumed_ > limit_) {
    limitExceeded_ = true;
    co_return BodyRead{0, Error(std::string(kBodyTooLarge))};
  }
  co_return got;
}

Task<bool> Request::discardBody(std::uint64_t maxBytes) {
  char scratch[8192];
  std::uint64_t dropped = 0;
  while (!bodyEnded_) {
    if (dropped >= maxBytes) co_return false;
    BodyRead got = co_await readBody(scratch);
    if (got.error) co_return false;
    dropped += got.bytes;
  }
  co_return true;
}

Task<Error> ResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  auto buffer = syncBufferPool().get();
  char* data = reinterpret_cast<char*>(buffer.get());
  Error failure;
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize));
    ssize_t n = ::pread(fd, data, want, static_cast<off_t>(offset));
    if (n <= 0) {
      failure = Error(n == 0 ? "unexpected end of file" : std::strerror(errno));
      break;
    }
    failure = co_await write(std::string_view(data, static_cast<std::size_t>(n)));
    if (failure) break;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  syncBufferPool().put(std::move(buffer));
  co_return failure;
}

Task<HijackResult> ResponseWriter::hijack() {
  co_return HijackResult{nullptr, Error(std::string(kHijackNotSupported))};
}

Task<void> replyError(ResponseWriter& w, int status, std::string_view text) {
  Header& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  co_await w.write(body);
}

Task<void> replyText(ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  co_await w.write(body);
}

namespace {

// Percent-encodes bytes outside printable ASCII, as a redirect target must be.
std::string encodeNonAscii(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

Task<void> redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::string location = encodeNonAscii(target);
  Header& h = w.header();
  h.set("Location", location);
  bool setType = !h.has("Content-Type") && (r.method == "GET" || r.method == "HEAD");
  if (setType) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (setType && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    co_await w.write(body);
  }
}

}  // namespace torvane::http
