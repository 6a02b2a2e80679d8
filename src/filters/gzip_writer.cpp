// The gzip response writer: decides at the head whether the body can be
// compressed, then streams it through zlib into the writer beneath.
#include <zlib.h>

#include <memory>
#include <vector>

#include "filters/filters.hpp"

namespace torvane::filters {
namespace {

// zlib's default level, the one nginx's "gzip on" users usually pick: most of
// the size gain of level 9 at a fraction of its CPU.
constexpr int kCompressionLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip header and trailer
constexpr int kMemLevel = 8;
constexpr std::size_t kOutputChunk = 16 * 1024;

bool identityOrNone(std::string_view contentEncoding) {
  return contentEncoding.empty() || equalsIgnoreCase(contentEncoding, "identity");
}

bool isEventStream(std::string_view contentType) {
  return toLower(trimSpace(contentType)).starts_with("text/event-stream");
}

// Answers whose body a gzip stream would break or that have no body at all.
bool bodyMayBeCompressed(int status, const http::Header& h, bool headRequest) {
  if (headRequest || status == 204 || status == 206 || status == 304) return false;
  if (h.has("Content-Range")) return false;
  return identityOrNone(h.get("Content-Encoding")) && !isEventStream(h.get("Content-Type"));
}

}  // namespace

struct GzipResponseWriter::Deflater {
  z_stream stream{};
  bool ready = false;
  char out[kOutputChunk];

  Deflater() { ready = deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

namespace {

// A stream's state is about 270 KiB that zlib would set up and free for every
// answer; each event-loop thread keeps a few reset ones instead, so a page
// costs its compression and little more.
constexpr std::size_t kSpareDeflaters = 4;
thread_local std::vector<std::unique_ptr<GzipResponseWriter::Deflater>> spareDeflaters;

std::unique_ptr<GzipResponseWriter::Deflater> takeDeflater() {
  if (spareDeflaters.empty()) return std::make_unique<GzipResponseWriter::Deflater>();
  std::unique_ptr<GzipResponseWriter::Deflater> deflater = std::move(spareDeflaters.back());
  spareDeflaters.pop_back();
  return deflater;
}

void recycleDeflater(std::unique_ptr<GzipResponseWriter::Deflater> deflater) {
  if (!deflater || !deflater->ready || spareDeflaters.size() >= kSpareDeflaters) return;
  if (deflateReset(&deflater->stream) == Z_OK) spareDeflaters.push_back(std::move(deflater));
}

}  // namespace

GzipResponseWriter::GzipResponseWriter(http::ResponseWriter& next, bool headRequest)
    : next_(next), headRequest_(headRequest) {}

GzipResponseWriter::~GzipResponseWriter() { recycleDeflater(std::move(deflater_)); }

void GzipResponseWriter::writeHeader(int status) {
  if (state_ != State::undecided) return;
  // An interim answer carries no body; the decision waits for the final one.
  if (status >= 100 && status <= 199) {
    next_.writeHeader(status);
    return;
  }
  if (bodyMayBeCompressed(status, next_.header(), headRequest_)) {
    startCompressing();
  } else {
    state_ = State::passing;
  }
  next_.writeHeader(status);
}

void GzipResponseWriter::startCompressing() {
  deflater_ = takeDeflater();
  if (!deflater_->ready) {
    // Without memory for zlib the body still goes out, only uncompressed.
    deflater_.reset();
    state_ = State::passing;
    return;
  }
  http::Header& h = next_.header();
  h.set("Content-Encoding", "gzip");
  h.del("Content-Length");
  state_ = State::compressing;
}

http::Task<Error> GzipResponseWriter::deflateInto(std::string_view data, int mode) {
  z_stream& z = deflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(deflater_->out);
    z.avail_out = static_cast<uInt>(kOutputChunk);
    int result = deflate(&z, mode);
    if (result == Z_STREAM_ERROR) co_return Error("gzip: compression failed");
    std::size_t produced = kOutputChunk - z.avail_out;
    if (produced > 0) {
      if (Error e = co_await next_.write(std::string_view(deflater_->out, produced))) co_return e;
    }
    if (mode == Z_FINISH ? result == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) co_return Error();
  }
}

http::Task<Error> GzipResponseWriter::write(std::string_view data) {
  if (state_ == State::undecided) writeHeader(200);
  if (state_ != State::compressing) co_return co_await next_.write(data);
  if (!bodyStarted_ && !data.empty()) {
    bodyStarted_ = true;
    // The writer beneath sees only compressed bytes; the type is judged on the
    // page itself.
    http::Header& h = next_.header();
    if (!h.has("Content-Type")) h.set("Content-Type", http::sniffContentType(data));
  }
  // zlib counts input in 32-bit units.
  constexpr std::size_t kMaxPiece = 1u << 30;
  while (data.size() > kMaxPiece) {
    if (Error e = co_await deflateInto(data.substr(0, kMaxPiece), Z_NO_FLUSH)) co_return e;
    data.remove_prefix(kMaxPiece);
  }
  co_return co_await deflateInto(data, Z_NO_FLUSH);
}

http::Task<Error> GzipResponseWriter::flush() {
  if (state_ == State::undecided) writeHeader(200);
  if (state_ == State::compressing) {
    if (Error e = co_await deflateInto({}, Z_SYNC_FLUSH)) co_return e;
  }
  co_return co_await next_.flush();
}

http::Task<Error> GzipResponseWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (state_ == State::undecided) writeHeader(200);
  // Compressed bodies are read and written through this writer; the rest keep
  // the writer beneath's own way of sending files.
  if (state_ == State::compressing) co_return co_await ResponseWriter::sendFile(fd, offset, length);
  co_return co_await next_.sendFile(fd, offset, length);
}

http::Task<void> GzipResponseWriter::close() {
  if (state_ != State::compressing) co_return;
  if (!bodyStarted_) {
    // An empty body still goes out as a (20-byte) gzip stream; its type must
    // not be judged from those bytes.
    http::Header& h = next_.header();
    if (!h.has("Content-Type")) h.set("Content-Type", http::sniffContentType({}));
  }
  co_await deflateInto({}, Z_FINISH);
  recycleDeflater(std::move(deflater_));
  state_ = State::closed;
}

bool GzipResponseWriter::discardUnsent() {
  if (!next_.discardUnsent()) return false;
  recycleDeflater(std::move(deflater_));
  bodyStarted_ = false;
  state_ = State::undecided;
  return true;
}

}  // namespace torvane::filters
