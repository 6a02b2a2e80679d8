// HTTP/2 streams as Requests and ResponseWriters, over nghttp2's sans-I/O
// session. nghttp2 owns framing, HPACK, flow-control arithmetic and protocol
// checks; this file owns the handler model: when handlers start, how their
// reads and writes wait for the peer, and what the answer looks like.
//
// Nothing here runs a handler, fires a cancellation or drops a stream from
// inside an nghttp2 callback: callbacks only record, and afterSessionCall
// acts once nghttp2 has returned.
#include "core/failure_text.hpp"
#include "http/http2_session.hpp"
#include "http/http2_memory.hpp"
#include "http/wire_rules.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

namespace torvane::http::detail {

namespace asio = boost::asio;
using Clock = Http2Session::Clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = Clock::time_point::max();

// A handler's write waits once this much of its body is queued and not yet
// taken by nghttp2 (which takes it only as the peer's window allows).
constexpr std::size_t kOutgoingBound = 64 * 1024;
// Without a limit nghttp2 accepts any number of open streams, each running a
// handler: one connection could start unbounded work.
constexpr std::uint32_t kMaxConcurrentStreams = 250;
// A client may reset (or have refused) this many streams before their
// answers ended for free; past it, more than twice as many as the answers it
// let end closes the connection with ENHANCE_YOUR_CALM. Opening streams only
// to reset them at once costs the client nothing and the server a handler
// start each. Well below nghttp2's own guard, which ends the session with a
// less telling INTERNAL_ERROR.
constexpr std::uint64_t kFreeEarlyResets = 300;
// Frames of the default 16 KiB size that a header block may span: twice
// what a list of the full header limit needs, so that a list beyond the
// limit is still read to its end and answered with 431.
constexpr std::size_t kDefaultMaxFrameSize = 16384;

// What a finished stream may leave to the next (see Http2StreamBuffers), and
// how much a session keeps of such leftovers: about what ten streams in
// flight at once use, so that a client that keeps that many open grows
// nothing, while an idle connection holds little.
constexpr std::size_t kKeptFieldCount = 32;
constexpr std::size_t kKeptBodyBytes = 4 * 1024;
constexpr std::size_t kKeptHeadBytes = 2 * 1024;
constexpr std::size_t kKeptStreamBytes = 48 * 1024;

// Fields that describe one HTTP/1.1 connection; HTTP/2 forbids them.
constexpr std::string_view kConnectionFields[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                                                  "Upgrade"};

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return std::string_view(reinterpret_cast<const char*>(data), length);
}

// Each byte of a field name as it goes out: in lower case, or 0 for a byte
// that no field name may hold.
constexpr std::array<char, 256> kNameBytes = [] {
  std::array<char, 256> table{};
  for (int c = 1; c < 256; ++c) {
    if (kTokenChars[c]) table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return table;
}();

// Copies a field name in lower case; false, with out left to be written
// over, when it is no field name.
bool copyFieldName(std::string_view name, char* out) {
  char missing = name.empty() ? 0 : 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = kNameBytes[static_cast<unsigned char>(name[i])];
    out[i] = c;
    missing = c == 0 ? 0 : missing;
  }
  return missing != 0;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;

// Whether one of the eight bytes of word is CR or below: one test that
// finds CR, LF and NUL alike (and the few other control bytes below CR,
// tab among them, which the byte by byte look then lets through). The
// borrow trick is exact for a bound of at most 128.
bool hasByteUpToCr(std::uint64_t word) {
  static_assert('\n' < '\r' && '\r' + 1 <= 128);
  return ((word - kOnes * ('\r' + 1)) & ~word & (kOnes << 7)) != 0;
}

// A value cannot carry CR, LF or NUL into the header block: each becomes a
// space. Values nearly never hold one, so the value is copied whole and
// looked over eight bytes at a time (the last eight overlapping), byte by
// byte only when one may have turned up.
void copyFieldValue(std::string_view value, char* out) {
  std::size_t n = value.size();
  std::memcpy(out, value.data(), n);
  bool clean = n >= 8;
  for (std::size_t at = 0; clean && at < n; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, out + std::min(at, n - 8), 8);
    clean = !hasByteUpToCr(word);
  }
  if (clean) return;
  for (std::size_t i = 0; i < n; ++i) {
    char c = out[i];
    out[i] = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
  }
}

}  // namespace

// The list of a response head's fields handed to nghttp2, kept by the
// session so that a head costs no allocation once it has grown. nghttp2
// copies the list, not what it points to.
struct Http2HeadScratch {
  std::vector<nghttp2_nv> fields;
};

// What a finished stream leaves to the next one on its session: the two
// header lists, a body buffer and the text of an answer's head, emptied but
// keeping their room, and the request's cancellation, so that a steady run
// of requests does not build them from nothing each time.
struct Http2StreamBuffers {
  Header requestHeader;
  Header responseHeader;
  std::string body;
  std::string headText;
  std::shared_ptr<Cancellation> cancellation;

  std::size_t bytes() const {
    return (requestHeader.room() + responseHeader.room()) * sizeof(Header::Field) +
           body.capacity() + headText.capacity();
  }
};

// One request stream: the Request the handler reads, its body source and its
// response writer.
class Http2Stream final : public ResponseWriter, public BodySource {
 public:
  // Takes over what kept holds, in place where the pool keeps it.
  Http2Stream(Http2Session& session, std::int32_t id, Http2StreamBuffers& kept)
      : request(std::move(kept.cancellation)), session_(session), id_(id) {
    request.header = std::move(kept.requestHeader);
    header_ = std::move(kept.responseHeader);
    unsent_ = std::move(kept.body);
    headText_ = std::move(kept.headText);
  }

  Request request;
  std::size_t refs = 0;  // StreamRefs that point here

  Http2Session& session() const { return session_; }

  std::int32_t id() const { return id_; }
  bool headComplete() const { return headComplete_; }
  bool closed() const { return closed_; }
  bool handlerRunning() const { return handlerStarted_ && !handlerDone_; }
  bool answerEnded() const { return answerEnded_; }
  bool countedAfterClose = false;  // its running handler still holds a place under the stream limit
  void markHandlerStarted() { handlerStarted_ = true; }
  const std::string& refusal() const { return refusal_; }
  std::size_t slot = 0;  // index in the session's list of open streams

  // ---- the request head, field by field ----

  void beginHead(Clock::time_point now) {
    readDeadline_ = now + session_.listener().config.readTimeout;
    session_.deadlineSet(readDeadline_);
  }

  void addField(std::string_view name, std::string_view value) {
    headBytes_ += name.size() + value.size() + kFieldOverhead;
    if (headBytes_ > session_.listener().config.headerLimit) {
      tooLarge_ = true;
      return;
    }
    if (tooLarge_) return;
    if (!name.empty() && name.front() == ':') {
      if (name == ":method") {
        request.method = value;
      } else if (name == ":path") {
        request.requestUri = value;
      } else if (name == ":authority") {
        authority_ = value;
        haveAuthority_ = true;
      }
      return;
    }
    if (name == "host") {
      hostField_ = value;  // the host is a request field, not a header
      return;
    }
    if (name == "cookie") {
      // Clients may split cookies into several fields; handlers see one, as
      // an HTTP/1.1 client sends it.
      if (!cookies_.empty()) cookies_ += "; ";
      cookies_ += value;
      return;
    }
    request.header.add(name, value);
  }

  // Fills the rest of the request; a refusal ("400 Bad Request: ...") is
  // answered instead of running the handler.
  void finishHead(bool endStream, std::string_view remote, std::string_view local, Clock::time_point now) {
    headComplete_ = true;
    remoteEnded_ = endStream;
    writeDeadline_ = now + session_.listener().config.writeTimeout;
    session_.deadlineSet(writeDeadline_);
    request.proto = "HTTP/2.0";
    request.remoteAddr = remote;
    request.localAddr = local;
    request.tls = true;
    request.host = haveAuthority_ ? authority_ : hostField_;
    if (!cookies_.empty()) request.header.add("Cookie", cookies_);
    request.attachBody(this);
    isHead_ = request.method == "HEAD";
    expectContinue_ = !endStream && equalsIgnoreCase(request.header.get("Expect"), "100-continue");
    refusal_ = checkRequest(endStream);
  }

  // ---- the request body ----

  void receiveBody(std::string_view data) {
    if (handlerDone_ || closed_) {
      // Nobody will read it: the connection's window is given back at once.
      nghttp2_session_consume_connection(session_.native(), data.size());
      return;
    }
    if (inOffset_ > 0 && inOffset_ >= in_.size() / 2) {
      in_.erase(0, inOffset_);
      inOffset_ = 0;
    }
    in_.append(data);
    notify();
  }

  void remoteEnded() {
    remoteEnded_ = true;
    notify();
  }

  Task<BodyRead> read(std::span<char> into) override {
    if (expectContinue_) {
      // The client waits for this before it sends the body, as on HTTP/1.1.
      expectContinue_ = false;
      if (!headSubmitted_ && !gone()) {
        static const nghttp2_nv interim{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                                        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                                        NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(session_.native(), NGHTTP2_FLAG_NONE, id_, nullptr, &interim, 1, nullptr);
        session_.outputReady();
      }
    }
    for (;;) {
      std::size_t available = in_.size() - inOffset_;
      if (available > 0 && !into.empty()) {
        std::size_t n = std::min(available, into.size());
        std::memcpy(into.data(), in_.data() + inOffset_, n);
        inOffset_ += n;
        if (inOffset_ == in_.size()) in_.clear(), inOffset_ = 0;
        // The peer may send as much again: window updates follow what the
        // handler has read, not what arrived.
        session_.bodyConsumed(id_, n);
        co_return BodyRead{n, Error()};
      }
      if (remoteEnded_ || into.empty()) co_return BodyRead{};
      if (closed_ || session_.lost()) co_return BodyRead{0, Error("http2: stream closed before the request body ended")};
      co_await wait();
    }
  }

  // ---- the response ----

  Header& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status <= 199) return;  // interim answers are not relayed; HTTP/2 has no 101
    status_ = status;
  }

  Task<Error> write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (gone()) co_return closedError();
    if (!bodyAllowed()) {
      discardedCount_ += data.size();
      co_return Error();
    }
    if (!headSubmitted_ && unsent_.size() + data.size() <= kUnsentBodyLimit) {
      unsent_.append(data);
      co_return Error();
    }
    if (!headSubmitted_) submitHead(false, data);
    bool truncated = false;
    std::uint64_t room = roomUnderDeclared(declaredLength_, sent_);
    if (data.size() > room) data = data.substr(0, room), truncated = true;
    Error failure = co_await queueBody(data);
    if (!failure && truncated) failure = Error("http: wrote more than the declared Content-Length");
    co_return failure;
  }

  Task<Error> flush() override {
    if (status_ == 0) writeHeader(200);
    if (gone()) co_return closedError();
    // Queued body bytes go out as soon as the peer's window allows; there is
    // nothing else to push.
    if (!headSubmitted_) submitHead(false, {});
    co_return Error();
  }

  int status() const override { return status_; }
  bool headSent() const override { return headSubmitted_; }

  bool discardUnsent() override {
    if (headSubmitted_) return false;
    status_ = 0;
    header_.clear();
    unsent_.clear();
    discardedCount_ = 0;
    return true;
  }

  void abort() override {
    if (aborted_ || closed_ || session_.lost()) return;
    aborted_ = true;
    reset(NGHTTP2_INTERNAL_ERROR);
  }

  // Ends the answer after the handler returned.
  void complete() {
    handlerDone_ = true;
    dropUnreadBody();
    if (gone()) return;
    if (status_ == 0) writeHeader(200);
    if (!headSubmitted_) {
      submitHead(true, {});
    } else if (declaredLength_ >= 0 && bodyAllowed() && sent_ < static_cast<std::uint64_t>(declaredLength_)) {
      reset(NGHTTP2_INTERNAL_ERROR);  // the client waits for bytes that never come
    } else {
      outEnded_ = true;
      nghttp2_session_resume_data(session_.native(), id_);
    }
    session_.outputReady();
  }

  Task<void> answerRefusal() {
    std::string_view reason = refusal_;
    int status = std::atoi(std::string(reason.substr(0, 3)).c_str());
    header_.set("Content-Type", "text/plain; charset=utf-8");
    writeHeader(status);
    co_await flush();  // without a Content-Length, as HTTP/1.1 answers it
    co_await write(reason);
  }

  // nghttp2 asks how much of the body its next DATA frame carries. The
  // bytes are not copied into its frame: sendBody appends them to the
  // output right after.
  ssize_t sizeNextData(std::size_t length, std::uint32_t* flags) {
    std::size_t pending = out_.size() - outOffset_;
    std::size_t n = std::min(length, pending);
    if (n == pending && outEnded_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  void sendBody(std::string& out, std::size_t n) {
    out.append(out_.data() + outOffset_, n);
    outOffset_ += n;
    std::size_t pending = out_.size() - outOffset_;
    if (pending == 0) out_.clear(), outOffset_ = 0;
    if (waiting_ > 0 && pending <= kOutgoingBound / 2) notify();
  }

  // nghttp2 has sent the end of the answer.
  void answerSent() {
    answerEnded_ = true;
    // A body the handler did not read to the end would keep arriving: the
    // stream is closed from this side so that the client stops sending.
    if (!remoteEnded_) reset(NGHTTP2_NO_ERROR);
  }

  void markClosed() {
    closed_ = true;
    dropUnreadBody();
    notify();
  }

  void connectionLost() {
    closed_ = true;
    in_.clear();
    inOffset_ = 0;
    notify();
  }

  // The earliest deadline still running, or kNever.
  Clock::time_point deadline() const {
    if (resetSent_) return kNever;
    return remoteEnded_ ? writeDeadline_ : std::min(readDeadline_, writeDeadline_);
  }

  void resetForTimeout() { reset(NGHTTP2_CANCEL); }

  // Empties the buffers worth keeping for the next stream into kept (empty
  // before); one that grew beyond what a usual request needs goes back to
  // the heap instead.
  void takeBuffers(Http2StreamBuffers& kept) {
    if (request.header.room() <= kKeptFieldCount) kept.requestHeader = std::move(request.header);
    if (header_.room() <= kKeptFieldCount) kept.responseHeader = std::move(header_);
    kept.requestHeader.clear();
    kept.responseHeader.clear();
    kept.cancellation = request.sharedCancellation();
    // The head's submission moved the body's buffer from unsent_ to out_.
    std::string& body = out_.capacity() > unsent_.capacity() ? out_ : unsent_;
    if (body.capacity() <= kKeptBodyBytes) kept.body = std::move(body);
    kept.body.clear();
    if (headText_.capacity() <= kKeptHeadBytes) kept.headText = std::move(headText_);
    kept.headText.clear();
  }

 private:
  std::string checkRequest(bool endStream) {
    if (tooLarge_) return "431 Request Header Fields Too Large";
    Request& r = request;
    if (auto length = request.header.get("Content-Length"); !length.empty()) {
      std::optional<std::int64_t> v = parseContentLength(length);
      if (!v) return "400 Bad Request: bad Content-Length";
      r.contentLength = *v;
    } else if (endStream) {
      r.contentLength = 0;
    }
    if (!validHostHeader(r.host)) return "400 Bad Request: malformed Host header";
    return takeRequestTarget(r, r.requestUri);
  }

  bool bodyAllowed() const { return !isHead_ && bodyAllowedForStatus(status_); }
  bool gone() const { return closed_ || aborted_ || resetSent_ || session_.lost(); }
  static Error closedError() { return Error("http2: stream closed"); }

  void reset(std::uint32_t code) {
    if (resetSent_ || closed_ || session_.lost()) return;
    resetSent_ = true;
    nghttp2_submit_rst_stream(session_.native(), NGHTTP2_FLAG_NONE, id_, code);
    session_.outputReady();
    notify();
  }

  // Bytes that arrived and will not be read give their share of the
  // connection window back; the stream's own window stays shut.
  void dropUnreadBody() {
    std::size_t unread = in_.size() - inOffset_;
    if (unread > 0 && !session_.lost()) nghttp2_session_consume_connection(session_.native(), unread);
    in_.clear();
    in_.shrink_to_fit();
    inOffset_ = 0;
  }

  // Queues the response head. final: the handler has finished and unsent_
  // is the whole body. firstWrite: the write that did not fit in unsent_.
  void submitHead(bool final, std::string_view firstWrite);

  Task<Error> queueBody(std::string_view data) {
    while (!data.empty()) {
      if (gone()) co_return closedError();
      std::size_t pending = out_.size() - outOffset_;
      if (pending >= kOutgoingBound) {
        co_await wait();
        continue;
      }
      std::size_t take = std::min(data.size(), kOutgoingBound - pending);
      if (outOffset_ > 0 && outOffset_ >= out_.size() / 2) {
        out_.erase(0, outOffset_);
        outOffset_ = 0;
      }
      out_.append(data.substr(0, take));
      data.remove_prefix(take);
      sent_ += take;
      nghttp2_session_resume_data(session_.native(), id_);
      session_.outputReady();
    }
    co_return Error();
  }

  // Waits until notify(); the caller checks again what it waits for.
  Task<void> wait() {
    if (!signal_) signal_.emplace(session_.executor());
    // Several waiters share the timer (a handler may read and write at once):
    // only the first sets the expiry, which would cancel the others' waits.
    if (waiting_++ == 0) signal_->expires_at(kNever);
    co_await signal_->async_wait(kTuple);
    --waiting_;
  }

  void notify() {
    if (waiting_ > 0) signal_->cancel();
  }

  Http2Session& session_;
  const std::int32_t id_;

  // request head
  std::size_t headBytes_ = 0;
  bool tooLarge_ = false;
  bool haveAuthority_ = false;
  bool headComplete_ = false;
  std::string authority_;
  std::string hostField_;
  std::string cookies_;
  std::string refusal_;

  // request body: bytes received and not yet read start at inOffset_
  std::string in_;
  std::size_t inOffset_ = 0;
  bool remoteEnded_ = false;
  bool expectContinue_ = false;

  // response
  Header header_;
  int status_ = 0;
  bool isHead_ = false;
  bool headSubmitted_ = false;
  bool outEnded_ = false;
  bool aborted_ = false;
  bool resetSent_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t sent_ = 0;
  std::uint64_t discardedCount_ = 0;
  std::string unsent_;
  std::string headText_;  // what the submitted head's fields point into, until nghttp2 has sent it
  std::string out_;  // queued body; nghttp2 takes it from outOffset_
  std::size_t outOffset_ = 0;

  // life
  bool closed_ = false;
  bool handlerStarted_ = false;
  bool handlerDone_ = false;
  bool answerEnded_ = false;
  Clock::time_point readDeadline_ = kNever;
  Clock::time_point writeDeadline_ = kNever;
  std::optional<asio::steady_timer> signal_;
  int waiting_ = 0;
};

namespace {

// No failure may leave a callback: nghttp2 is C.
ssize_t readBodyForNghttp2(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
  try {
    return static_cast<Http2Stream*>(source->ptr)->sizeNextData(length, flags);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

// The memory of finished streams with the buffers they left, up to
// kKeptStreamBytes; a new stream is built in the first one.
class Http2StreamPool {
 public:
  Http2StreamPool() = default;
  ~Http2StreamPool() { clear(); }
  Http2StreamPool(const Http2StreamPool&) = delete;
  Http2StreamPool& operator=(const Http2StreamPool&) = delete;

  // The buffers go straight from where they are kept to the stream and
  // back, without passing through copies of their own on the way.
  Http2Stream* make(Http2Session& session, std::int32_t id) {
    if (spare_.empty()) {
      Http2StreamBuffers none;
      return new Http2Stream(session, id, none);
    }
    Spare& spare = spare_.back();
    void* storage = spare.storage;
    keptBytes_ -= spare.bytes;
    Http2Stream* stream = nullptr;
    try {
      stream = new (storage) Http2Stream(session, id, spare.buffers);
    } catch (...) {
      spare_.pop_back();
      ::operator delete(storage);
      throw;
    }
    spare_.pop_back();
    return stream;
  }

  // Ends the stream; its memory and buffers are kept while they fit.
  void give(Http2Stream* stream) noexcept {
    Spare* spare = nullptr;
    try {
      spare = &spare_.emplace_back();
    } catch (...) {
      // Not kept, then.
    }
    if (spare == nullptr) {
      delete stream;
      return;
    }
    stream->takeBuffers(spare->buffers);
    std::size_t bytes = sizeof(Http2Stream) + spare->buffers.bytes();
    stream->~Http2Stream();
    if (keptBytes_ + bytes > kKeptStreamBytes) {
      spare_.pop_back();
      ::operator delete(stream);
      return;
    }
    spare->storage = stream;
    spare->bytes = bytes;
    keptBytes_ += bytes;
  }

  void clear() {
    for (Spare& spare : spare_) ::operator delete(spare.storage);
    spare_.clear();
    spare_.shrink_to_fit();
    keptBytes_ = 0;
  }

 private:
  struct Spare {
    void* storage = nullptr;  // room for an Http2Stream, none living there
    Http2StreamBuffers buffers;
    std::size_t bytes = 0;
  };
  std::vector<Spare> spare_;
  std::size_t keptBytes_ = 0;
};

StreamRef::StreamRef(Http2Stream* stream) : stream_(stream) {
  if (stream_ != nullptr) ++stream_->refs;
}

StreamRef::StreamRef(const StreamRef& other) : StreamRef(other.stream_) {}

StreamRef::~StreamRef() {
  if (stream_ != nullptr && --stream_->refs == 0) stream_->session().recycle(stream_);
}

void Http2Stream::submitHead(bool final, std::string_view firstWrite) {
  headSubmitted_ = true;
  // One look over the fields first: a usual answer carries none of these,
  // and striking each by name would walk the list once per name.
  bool hasConnectionField = false;
  for (const Header::Field& f : header_.fields()) hasConnectionField |= Header::connectionSpecific(f.known);
  if (hasConnectionField) {
    for (std::string_view name : kConnectionFields) header_.del(name);
  }
  if (status_ == 204) header_.del("Content-Length");
  declaredLength_ = takeDeclaredLength(header_);

  const bool allowed = bodyAllowedForStatus(status_);
  std::string_view first = unsent_.empty() ? firstWrite : std::string_view(unsent_);
  if (allowed && !isHead_ && !first.empty() && !header_.has("Content-Type")) {
    header_.set("Content-Type", sniffContentType(first));
  }
  if (declaredLength_ >= 0 && unsent_.size() > static_cast<std::uint64_t>(declaredLength_)) {
    unsent_.resize(static_cast<std::size_t>(declaredLength_));
  }

  char statusDigits[8];
  std::string_view status(statusDigits, std::to_chars(statusDigits, std::end(statusDigits), status_).ptr - statusDigits);
  char lengthDigits[24];
  std::string_view length;
  if (allowed && declaredLength_ < 0 && final) {
    std::size_t n = isHead_ ? discardedCount_ : unsent_.size();
    if (!isHead_ || n > 0) {
      length = std::string_view(lengthDigits, std::to_chars(lengthDigits, std::end(lengthDigits), n).ptr - lengthDigits);
    }
  }
  bool hasDate = false;
  for (const Header::Field& f : header_.fields()) hasDate |= f.known == Header::Known::date;
  std::string_view date = hasDate ? std::string_view() : session_.date();

  // Everything the fields point into is written to the stream's own buffer,
  // sized up front so that it never moves, and stays there until nghttp2
  // has sent the head: nghttp2 is told not to copy it. Names go out in lower
  // case (a known key's from the table, which lives for good) and values
  // without CR, LF or NUL.
  std::size_t total = status.size() + length.size() + date.size();
  for (const Header::Field& f : header_.fields()) {
    total += (f.known == Header::Known::none ? f.key.size() : 0) + f.value.size();
  }
  headText_.resize(total);
  char* text = headText_.data();
  std::size_t at = 0;
  auto place = [text, &at](std::string_view value) {
    std::memcpy(text + at, value.data(), value.size());
    at += value.size();
    return std::string_view(text + at - value.size(), value.size());
  };
  auto field = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  std::vector<nghttp2_nv>& nv = session_.headScratch().fields;
  nv.clear();
  nv.push_back(field(":status", place(status)));
  for (const Header::Field& f : header_.fields()) {
    std::string_view name = Header::lowerCaseKey(f.known);
    if (name.empty()) {
      if (!copyFieldName(f.key, text + at)) continue;
      name = std::string_view(text + at, f.key.size());
      at += f.key.size();
    }
    copyFieldValue(f.value, text + at);
    nv.push_back(field(name, std::string_view(text + at, f.value.size())));
    at += f.value.size();
  }
  if (!length.empty()) nv.push_back(field("content-length", place(length)));
  if (!hasDate) nv.push_back(field("date", place(date)));

  bool withBody;
  if (final) {
    bool truncated = declaredLength_ >= 0 && allowed && !isHead_ &&
                     unsent_.size() < static_cast<std::uint64_t>(declaredLength_);
    withBody = (allowed && !isHead_ && !unsent_.empty()) || truncated;
    outEnded_ = !truncated;
  } else {
    withBody = true;  // the rest of the body, or only its end, follows
  }
  sent_ = unsent_.size();
  out_ = std::move(unsent_);
  unsent_ = std::string();
  outOffset_ = 0;

  nghttp2_data_provider provider;
  provider.source.ptr = this;
  provider.read_callback = readBodyForNghttp2;
  int rv = nghttp2_submit_response(session_.native(), id_, nv.data(), nv.size(), withBody ? &provider : nullptr);
  if (rv != 0) {
    reset(NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (final && withBody && !outEnded_) reset(NGHTTP2_INTERNAL_ERROR);  // fewer bytes than declared
  session_.outputReady();
}

// ---- nghttp2 callbacks -----------------------------------------------------------

struct Http2Callbacks {
  nghttp2_session_callbacks* callbacks = nullptr;
  Error failure;

  Http2Callbacks() {
    if (nghttp2_version(NGHTTP2_VERSION_NUM) == nullptr) {
      failure = Error(std::string("nghttp2 library older than ") + NGHTTP2_VERSION);
      return;
    }
    if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) {
      failure = Error(std::string("nghttp2: ") + nghttp2_strerror(rv));
      return;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameReceived);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSent);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, onSendData);
  }
  ~Http2Callbacks() { nghttp2_session_callbacks_del(callbacks); }

  static Http2Session& sessionOf(void* user) { return *static_cast<Http2Session*>(user); }

  static Http2Stream* streamOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // No failure may leave a callback: nghttp2 is C. A failure ends the
  // connection instead.
  template <class F>
  static int guarded(F&& f) {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return guarded([&] {
      Http2Stream* stream = sessionOf(user).beginStream(frame->hd.stream_id);
      if (stream == nullptr) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream);
      return 0;
    });
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength, std::uint8_t,
                      void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Http2Stream* stream = streamOf(session, frame->hd.stream_id);
    // Trailers are accepted and dropped, as on HTTP/1.1.
    if (stream == nullptr || stream->headComplete()) return 0;
    return guarded([&] {
      stream->addField(view(name, nameLength), view(value, valueLength));
      return 0;
    });
  }

  static int onFrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      Http2Stream* stream = streamOf(session, frame->hd.stream_id);
      if (stream == nullptr || stream->answerEnded()) return 0;
      return guarded([&] {
        sessionOf(user).earlyResetByClient();
        return 0;
      });
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Stream* stream = streamOf(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    return guarded([&] {
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        sessionOf(user).headersComplete(*stream, endStream);
      } else if (endStream) {
        stream->remoteEnded();
      }
      return 0;
    });
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void*) {
    Http2Stream* stream = streamOf(session, id);
    if (stream == nullptr) {
      nghttp2_session_consume_connection(session, length);
      return 0;
    }
    return guarded([&] {
      stream->receiveBody(view(data, length));
      return 0;
    });
  }

  static int onStreamClose(nghttp2_session* session, std::int32_t id, std::uint32_t errorCode, void* user) {
    Http2Stream* stream = streamOf(session, id);
    if (stream == nullptr) return 0;
    return guarded([&] {
      sessionOf(user).closeStream(*stream, errorCode);
      return 0;
    });
  }

  // A DATA frame whose body nghttp2 did not copy: its head, then the body
  // straight from the stream's buffer, into the output being gathered.
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
                        nghttp2_data_source* source, void* user) {
    return guarded([&] {
      std::string& out = *sessionOf(user).output_;
      std::size_t padding = frame->data.padlen;
      out.append(reinterpret_cast<const char*>(head), 9);
      if (padding > 0) out.push_back(static_cast<char>(padding - 1));
      static_cast<Http2Stream*>(source->ptr)->sendBody(out, length);
      if (padding > 1) out.append(padding - 1, '\0');
      // Once the batch is full, mem_send returns instead of packing more.
      return out.size() >= sessionOf(user).outputLimit_ ? NGHTTP2_ERR_PAUSE : 0;
    });
  }

  static int onFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    Http2Stream* stream = streamOf(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    return guarded([&] {
      stream->answerSent();
      return 0;
    });
  }
};

namespace {

const Http2Callbacks& callbacks() {
  static const Http2Callbacks made;
  return made;
}

}  // namespace

Error http2Available() { return callbacks().failure; }


void spawnLogged(const asio::any_io_executor& executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) logf("http2: unexpected failure: %v", describeFailure(failure));
  });
}

// ---- the session -----------------------------------------------------------------

Http2Session::Http2Session(Executor executor, std::shared_ptr<const ListenerShared> shared, std::string remote,
                           std::string local)
    : executor_(std::move(executor)),
      shared_(std::move(shared)),
      remote_(std::move(remote)),
      local_(std::move(local)),
      memory_(std::make_unique<Http2Memory>()),
      pool_(std::make_unique<Http2StreamPool>()),
      idleDeadline_(Clock::now() + shared_->config.readTimeout) {}

void Http2Session::recycle(Http2Stream* stream) noexcept { pool_->give(stream); }

Http2HeadScratch& Http2Session::headScratch() {
  if (!headScratch_) headScratch_ = std::make_unique<Http2HeadScratch>();
  return *headScratch_;
}

std::string_view Http2Session::date() {
  std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    date_ = formatHttpDate(now);
    dateSecond_ = now;
  }
  return date_;
}

Http2Session::~Http2Session() {
  // The streams go first: their destructors must not reach a deleted session.
  streams_.clear();
  toStart_.clear();
  toCancel_.clear();
  closed_.clear();
  nghttp2_session_del(session_);
}

std::shared_ptr<Http2Session> Http2Session::create(Executor executor, std::shared_ptr<const ListenerShared> shared,
                                                   std::string remote, std::string local, Error& error) {
  const Http2Callbacks& cb = callbacks();
  if (cb.failure) {
    error = cb.failure;
    return nullptr;
  }
  const std::size_t headerLimit = shared->config.headerLimit;
  std::shared_ptr<Http2Session> self(
      new Http2Session(std::move(executor), std::move(shared), std::move(remote), std::move(local)));

  nghttp2_option* option = nullptr;
  if (int rv = nghttp2_option_new(&option); rv != 0) {
    error = Error(std::string("nghttp2: ") + nghttp2_strerror(rv));
    return nullptr;
  }
  // Window updates follow what handlers read, not what arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // By default a server session keeps up to the stream limit of closed
  // streams, only so that priorities may still name them: some 64 KiB per
  // busy connection, and a fresh allocation for each new stream until that
  // many have closed.
  nghttp2_option_set_no_closed_streams(option, 1);
  nghttp2_option_set_max_continuations(option, 2 * (headerLimit / kDefaultMaxFrameSize) + 2);
  int rv = nghttp2_session_server_new3(&self->session_, cb.callbacks, self.get(), option, self->memory_->allocator());
  nghttp2_option_del(option);
  if (rv != 0) {
    error = Error(std::string("nghttp2: ") + nghttp2_strerror(rv));
    return nullptr;
  }

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(std::min<std::size_t>(headerLimit, UINT32_MAX))},
  };
  rv = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0) {
    // Each stream's window (the default 64 KiB) bounds what it buffers; the
    // connection's window is made large enough that streams whose handlers
    // read slowly do not hold up the bodies of the others.
    std::int32_t connectionWindow = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::int64_t(kMaxConcurrentStreams) * NGHTTP2_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE));
    rv = nghttp2_session_set_local_window_size(self->session_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
  }
  if (rv != 0) {
    error = Error(std::string("nghttp2: ") + nghttp2_strerror(rv));
    return nullptr;
  }
  return self;
}

Error Http2Session::receive(std::span<const char> data) {
  if (lost_) return Error("http2: connection closed");
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  afterSessionCall();
  Error failure;
  if (rv < 0) {
    failure = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    // Not HTTP/2 or beyond repair: say so with a GOAWAY, then close.
    terminate(NGHTTP2_PROTOCOL_ERROR);
  }
  if (nghttp2_session_want_write(session_)) outputReady();
  return failure;
}

Error Http2Session::takeOutput(std::string& out, std::size_t limit) {
  if (lost_) return Error("http2: connection closed");
  Error failure;
  output_ = &out;
  outputLimit_ = limit;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      failure = Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  output_ = nullptr;
  afterSessionCall();
  return failure;
}

bool Http2Session::finished() const {
  return lost_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
}

void Http2Session::terminate(std::uint32_t errorCode) {
  if (lost_ || terminated_) return;
  terminated_ = true;
  nghttp2_session_terminate_session(session_, errorCode);
  outputReady();
}

void Http2Session::drain() {
  if (lost_ || terminated_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  outputReady();
}

void Http2Session::connectionLost() {
  if (lost_) return;
  lost_ = true;
  outputListener_ = nullptr;
  deadlineListener_ = nullptr;
  std::vector<StreamRef> streams = std::move(streams_);
  streams_.clear();
  toStart_.clear();
  for (auto& stream : streams) {
    stream->connectionLost();
    if (stream->handlerRunning()) toCancel_.push_back(stream);
  }
  afterSessionCall();
}

Clock::time_point Http2Session::nextDeadline() const {
  if (lost_ || terminated_) return kNever;
  if (streams_.empty()) return idleDeadline_;
  Clock::time_point earliest = kNever;
  for (const auto& stream : streams_) earliest = std::min(earliest, stream->deadline());
  return earliest;
}

void Http2Session::enforceDeadlines(Clock::time_point now) {
  if (lost_ || terminated_) return;
  if (streams_.empty()) {
    // The watchdog wakes only at time-outs, seconds apart: a connection
    // found without streams then is quiet or between requests, and gives
    // back what it kept of finished streams and of nghttp2's blocks.
    pool_->clear();
    memory_->releaseKept();
    // No request within the read time-out of a new connection, or none
    // within the idle time-out after the last one.
    if (now >= idleDeadline_) terminate(NGHTTP2_NO_ERROR);
    return;
  }
  for (const auto& stream : streams_) {
    if (now < stream->deadline()) continue;
    if (!stream->headComplete()) {
      // A header block that stopped halfway blocks the whole connection.
      terminate(NGHTTP2_NO_ERROR);
      return;
    }
    stream->resetForTimeout();
  }
}

void Http2Session::outputReady() {
  if (outputListener_) outputListener_();
}

void Http2Session::deadlineSet(Clock::time_point when) {
  if (deadlineListener_) deadlineListener_(when);
}

void Http2Session::bodyConsumed(std::int32_t streamId, std::size_t bytes) {
  if (lost_) return;
  nghttp2_session_consume(session_, streamId, bytes);
  outputReady();
}

Http2Stream* Http2Session::beginStream(std::int32_t id) {
  if (streams_.size() + runningAfterClose_ >= kMaxConcurrentStreams) {
    earlyResetByClient();
    return nullptr;
  }
  StreamRef stream(pool_->make(*this, id));
  stream->slot = streams_.size();
  streams_.push_back(stream);
  stream->beginHead(Clock::now());
  return stream.get();
}

void Http2Session::headersComplete(Http2Stream& stream, bool endStream) {
  servedAny_ = true;
  stream.finishHead(endStream, remote_, local_, Clock::now());
  toStart_.push_back(streams_[stream.slot]);
}

void Http2Session::earlyResetByClient() {
  ++earlyResets_;
  if (earlyResets_ > kFreeEarlyResets && earlyResets_ > 2 * answersEnded_) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Session::handlerEnded(Http2Stream& stream) {
  if (stream.countedAfterClose) {
    stream.countedAfterClose = false;
    --runningAfterClose_;
  }
}

void Http2Session::closeStream(Http2Stream& stream, std::uint32_t) {
  nghttp2_session_set_stream_user_data(session_, stream.id(), nullptr);
  stream.markClosed();
  std::size_t slot = stream.slot;
  StreamRef owned = std::move(streams_[slot]);
  if (slot + 1 != streams_.size()) {
    streams_[slot] = std::move(streams_.back());
    streams_[slot]->slot = slot;
  }
  streams_.pop_back();
  if (owned->answerEnded()) ++answersEnded_;
  if (owned->handlerRunning()) {
    // The handler is told to stop, but until it returns it still holds
    // whatever it started: it keeps its place under the stream limit.
    owned->countedAfterClose = true;
    ++runningAfterClose_;
    toCancel_.push_back(owned);
  }
  // Kept until nghttp2 has returned: it may still hold the stream's pointer.
  closed_.push_back(std::move(owned));
  if (streams_.empty()) idleDeadline_ = Clock::now() + shared_->config.idleTimeout;
}

void Http2Session::afterSessionCall() {
  if (!toStart_.empty()) {
    // The two lists trade places, so that neither loses its room.
    std::vector<StreamRef> start = std::move(starting_);
    start.swap(toStart_);
    for (auto& stream : start) {
      if (stream->closed()) continue;  // reset before its handler began
      stream->markHandlerStarted();
      startHandler(std::move(stream));
    }
    start.clear();
    starting_ = std::move(start);
  }
  if (!toCancel_.empty()) {
    std::vector<StreamRef> cancel;
    cancel.swap(toCancel_);
    for (auto& stream : cancel) {
      if (stream->handlerRunning()) stream->request.cancellation().cancel();
    }
  }
  closed_.clear();
}

namespace {

// What runs when a stream's handler has returned. The stream is released
// before the session: its last reference hands it back to the session.
struct HandlerDone {
  std::shared_ptr<Http2Session> session;
  StreamRef stream;

  void operator()(std::exception_ptr failure) { session->handlerReturned(*stream, failure); }
};

}  // namespace

// The handler's coroutine is spawned as it is, without a frame of our own
// around it: what runs after it is HandlerDone.
void Http2Session::startHandler(StreamRef stream) {
  Task<void> task;
  try {
    task = stream->refusal().empty() ? shared_->handler(*stream, stream->request) : stream->answerRefusal();
  } catch (...) {
    handlerReturned(*stream, std::current_exception());
    return;
  }
  asio::co_spawn(executor_, std::move(task), HandlerDone{shared_from_this(), std::move(stream)});
}

void Http2Session::handlerReturned(Http2Stream& stream, std::exception_ptr failure) noexcept {
  try {
    if (failure) {
      // The pipeline guards itself; this only keeps a stray failure from
      // taking the connection's thread with it.
      logf("http: panic serving %s: %v", remote_, describeFailure(failure));
      stream.abort();
    }
    stream.complete();
  } catch (...) {
    // Only memory can run out here; the stream's write time-out resets it.
  }
  handlerEnded(stream);
}

}  // namespace torvane::http::detail
