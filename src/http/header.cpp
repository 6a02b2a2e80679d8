// Header fields, request bodies with their limit, cancellation, and the
// protocol-independent answers (errors and redirects).
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstring>

#include "http/http.hpp"

namespace torvane::http {

namespace {

// Room for the fields of a usual request or answer, taken at the first
// field: growing one field at a time would reallocate four times on the way.
constexpr std::size_t kUsualFieldCount = 16;
// A header keeps at most this many removed fields for reuse, and only ones
// whose texts hold no more than this much room: a huge value is not kept.
constexpr std::size_t kSpareFieldCount = kUsualFieldCount;
constexpr std::size_t kSpareFieldRoom = 256;

void canonicalizeInPlace(std::string& key) {
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

}  // namespace

std::string Header::canonicalKey(std::string_view key) {
  std::string out(key);
  canonicalizeInPlace(out);
  return out;
}

std::string_view Header::get(std::string_view key) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.key, key)) return f.value;
  }
  return {};
}

std::vector<std::string_view> Header::values(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.key, key)) out.push_back(f.value);
  }
  return out;
}

bool Header::has(std::string_view key) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(f.key, key)) return true;
  }
  return false;
}

void Header::set(std::string_view key, std::string_view value) {
  del(key);
  add(key, value);
}

void Header::add(std::string_view key, std::string_view value) {
  // Copied before the list may grow: the texts may be views into it.
  Field field;
  if (!spare_.list.empty()) {
    field = std::move(spare_.list.back());
    spare_.list.pop_back();
  }
  field.key.assign(key);
  field.value.assign(value);
  canonicalizeInPlace(field.key);
  if (fields_.capacity() == 0) fields_.reserve(kUsualFieldCount);
  fields_.push_back(std::move(field));
}

void Header::del(std::string_view key) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (equalsIgnoreCase(fields_[i].key, key)) {
      keepSpare(std::move(fields_[i]));
      continue;
    }
    if (kept != i) fields_[kept] = std::move(fields_[i]);
    ++kept;
  }
  fields_.resize(kept);
}

// Clearing marks a header that is reused: only then is room for spare
// fields taken, so that a header used once costs nothing more.
void Header::clear() {
  if (!fields_.empty() && spare_.list.capacity() == 0) spare_.list.reserve(kSpareFieldCount);
  for (Field& f : fields_) keepSpare(std::move(f));
  fields_.clear();
}

void Header::keepSpare(Field&& field) {
  if (spare_.list.size() >= spare_.list.capacity() ||
      field.key.capacity() + field.value.capacity() > kSpareFieldRoom) {
    return;
  }
  spare_.list.push_back(std::move(field));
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
  if (cancel_.use_count() == 1) {
    *cancel_ = Cancellation();
  } else {
    cancel_ = std::make_shared<Cancellation>();
  }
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
