// HTTP/1.1 over a plain or TLS stream: the request parser reads heads, this file owns the
// semantics (time-outs, keep-alive, body limits, framing of the answer,
// noticing a client that went away).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/sendfile.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/thread_spares.hpp"
#include "http/connection.hpp"
#include "http/http_date.hpp"
#include "http/http1_request.hpp"
#include "http/read_buffer.hpp"
#include "http/ready_read.hpp"
#include "http/wire_rules.hpp"

namespace torvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
constexpr auto kNoDeadline = Clock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using namespace std::string_view_literals;

// A handler may leave this much of a request body unread and the connection
// still be reused: the rest is read and dropped.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// How much is read from the socket at once.
constexpr std::size_t kReadChunk = 4096;
// Before closing, what the client still sends is read and dropped for this
// long (and up to this much), so that the close does not turn into a reset
// that destroys the answer before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerDrainLimit = 256 * 1024;

// Read buffers come and go with every request on a keep-alive connection,
// since a connection waiting for its next request holds none; a few freed
// ones are kept per thread so that this costs no trip through malloc.
class ReadBlockCache {
 public:
  ~ReadBlockCache() {
    for (void* block : blocks_) ::operator delete(block);
  }
  void* take(std::size_t bytes) {
    if (bytes > kReadChunk) return ::operator new(bytes);
    if (blocks_.empty()) return ::operator new(kReadChunk);
    void* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }
  void give(void* block, std::size_t bytes) {
    if (bytes <= kReadChunk && blocks_.size() < kKept) {
      blocks_.push_back(block);
      return;
    }
    ::operator delete(block);
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::vector<void*> blocks_;
};

ReadBlockCache& readBlockCache() {
  thread_local ReadBlockCache cache;
  return cache;
}

struct ReadBlocks {
  static void* take(std::size_t bytes) { return readBlockCache().take(bytes); }
  static void give(void* block, std::size_t bytes) { readBlockCache().give(block, bytes); }
};

using ReadBuffer = CompactFlatBuffer<ReadBlocks>;

// Answer heads, and small bodies held back to go out with their head, are
// built in buffers kept per thread (each lives only until its exchange or
// write ends), so that they cost no allocation; a rare large one's buffer
// is not kept.
struct TextBufferPolicy {
  static std::string make() { return std::string(); }
  static bool worthKeeping(const std::string& text) {
    return text.capacity() >= 64 && text.capacity() <= kUnsentBodyLimit + 4096;
  }
  static void empty(std::string& text) { text.clear(); }
};
using PooledText = Pooled<ThreadSpares<std::string, TextBufferPolicy>, std::string>;

// A request and its answer's header fields. Kept per thread between
// exchanges, so that the next request on any connection of the loop reuses
// the room of their texts and field lists, while a connection waiting for
// its next request holds none.
struct ExchangeState {
  Request request;
  Header answerHeader;
};

struct ExchangeStatePolicy {
  static std::unique_ptr<ExchangeState> make() { return std::make_unique<ExchangeState>(); }
  // A rare large request does not keep its room.
  static bool worthKeeping(const std::unique_ptr<ExchangeState>& state) {
    constexpr std::size_t kKeptTextRoom = 4096;
    constexpr std::size_t kKeptFieldCount = 64;
    const Request& r = state->request;
    std::size_t room = 0;
    for (const std::string* text : {&r.method, &r.requestUri, &r.path, &r.rawPath, &r.rawQuery, &r.proto, &r.host,
                                    &r.remoteAddr, &r.localAddr}) {
      room += text->capacity();
    }
    return room <= kKeptTextRoom && r.header.room() <= kKeptFieldCount &&
           state->answerHeader.room() <= kKeptFieldCount;
  }
  static void empty(std::unique_ptr<ExchangeState>& state) {
    state->request.reset();
    state->answerHeader.clear();
  }
};
using PooledExchange =
    Pooled<ThreadSpares<std::unique_ptr<ExchangeState>, ExchangeStatePolicy>, std::unique_ptr<ExchangeState>>;

// While the server drains, how long a connection between requests may still
// take to send one before it closes.
constexpr std::chrono::seconds kDrainWaitForRequest{1};

template <class Stream>
constexpr bool kPlain = std::is_same_v<Stream, PlainSocket>;

template <class Stream>
auto& lowestLayer(Stream& s) {
  if constexpr (kPlain<Stream>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// Whether any byte of the text is CR or below. Eight bytes are tested at
// once: a byte under 14 is one that borrows when 14 is taken from it.
bool hasByteUpToCr(const char* begin, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  auto anyInWord = [](const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return ((word - kOnes * ('\r' + 1)) & ~word & kHighBits) != 0;
  };
  const char* at = begin;
  if (end - at >= 8) {
    for (; end - at > 8; at += 8) {
      if (anyInWord(at)) return true;
    }
    return anyInWord(end - 8);  // the last eight bytes, overlapping those tested
  }
  for (; at != end; ++at) {
    if (static_cast<unsigned char>(*at) <= '\r') return true;
  }
  return false;
}

// Header values never carry CR, LF or NUL onto the wire. Every value of
// every answer passes here and almost none holds a byte up to CR, which is
// told a word at a time.
void sanitizeValue(char* begin, char* end) {
  if (!hasByteUpToCr(begin, end)) return;
  for (char* at = begin; at != end; ++at) {
    if (*at == '\r' || *at == '\n' || *at == '\0') *at = ' ';
  }
}

// The header's fields as lines of the head, written straight into room made
// for all of them at once: an answer has a dozen, and appending each of
// their four pieces by itself costs a call apiece. Fields with a name that
// is no token are left out (a recognised key always is one). True when one
// of them is "Date".
bool appendFieldLines(std::string& head, const Header& header) {
  std::size_t room = 0;
  for (const Header::Field& f : header.fields()) room += f.key.size() + f.value.size() + 4;
  std::size_t start = head.size();
  head.resize(start + room);
  char* out = head.data() + start;
  bool hasDate = false;
  for (const Header::Field& f : header.fields()) {
    if (f.known == Header::Known::none && !validFieldName(f.key)) continue;
    hasDate = hasDate || f.known == Header::Known::date;
    std::memcpy(out, f.key.data(), f.key.size());
    out += f.key.size();
    *out++ = ':';
    *out++ = ' ';
    char* value = out;
    std::memcpy(out, f.value.data(), f.value.size());
    out += f.value.size();
    sanitizeValue(value, out);
    *out++ = '\r';
    *out++ = '\n';
  }
  head.resize(static_cast<std::size_t>(out - head.data()));
  return hasDate;
}

void appendDecimal(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// The fields of an answer's header that the connection frames itself, found
// in one pass over the header: each answer looks for all of them.
struct FramingFields {
  std::string_view connection;  // the first "Connection" value
  bool hasConnection = false;
  bool hasTransferEncoding = false;
  bool hasContentLength = false;
  bool hasContentType = false;
};

FramingFields findFramingFields(const Header& header) {
  FramingFields found;
  // Told apart by the number each field's key was recognised as.
  for (const Header::Field& f : header.fields()) {
    switch (f.known) {
      case Header::Known::connection:
        if (!found.hasConnection) {
          found.hasConnection = true;
          found.connection = f.value;
        }
        break;
      case Header::Known::contentType:
        found.hasContentType = true;
        break;
      case Header::Known::contentLength:
        found.hasContentLength = true;
        break;
      case Header::Known::transferEncoding:
        found.hasTransferEncoding = true;
        break;
      default:
        break;
    }
  }
  return found;
}

// Writes what the socket takes at once, without waiting, and gives what is
// left. An answer that fits the socket's send room, as almost every one does,
// is then done without an operation posted to the loop to resume the
// coroutines that wait for it: the exchange ends in the turn it began. A
// socket without room (or a signal) leaves the rest to an asynchronous
// write; any other failure is put in ec. Only for a socket in non-blocking
// mode, where writing cannot hold the loop.
std::span<asio::const_buffer> writeAtOnce(PlainSocket& socket, std::span<asio::const_buffer> buffers, ErrorCode& ec) {
  if (!socket.non_blocking()) return buffers;
  std::size_t written = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) ec = {};
  while (!buffers.empty() && written >= buffers.front().size()) {
    written -= buffers.front().size();
    buffers = buffers.subspan(1);
  }
  if (!buffers.empty()) buffers.front() += written;
  return buffers;
}

// The first line of what the buffer holds.
std::string_view requestLine(const ReadBuffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  return data.substr(0, data.find("\r\n"));
}

// A request line ending in "HTTP/x.y", a version that is well formed even
// when it is not one this server speaks.
bool wellFormedVersion(std::string_view line) {
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view v = line.substr(space + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

// The current "Date" value, formatted once a second per thread.
// The "Date" line of an answer's head, formatted once a second per thread.
std::string_view dateLine() {
  constexpr std::string_view kName = "Date: ";
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, kName.size() + sizeof(HttpDateText) + 2> line;
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    HttpDateText date;
    std::size_t dateLength = writeHttpDate(now, date);
    std::memcpy(line.data(), kName.data(), kName.size());
    std::memcpy(line.data() + kName.size(), date.data(), dateLength);
    std::memcpy(line.data() + kName.size() + dateLength, "\r\n", 2);
    length = kName.size() + dateLength + 2;
    cachedSecond = now;
  }
  return std::string_view(line.data(), length);
}

// "HTTP/1.1 200 OK\r\n", put together before it is appended: one append in
// place of five.
void appendStatusLine(std::string& head, int status) {
  std::string_view text = statusText(status);
  std::array<char, 96> line;
  if (text.size() > line.size() - 40) {  // no known reason is this long
    head.append("HTTP/1.1 "sv).append(std::to_string(status)).append(" "sv).append(text).append("\r\n"sv);
    return;
  }
  char* out = line.data();
  auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  put("HTTP/1.1 "sv);
  out = std::to_chars(out, out + 12, status).ptr;
  *out++ = ' ';
  if (text.empty()) {
    put("status code "sv);
    out = std::to_chars(out, out + 12, status).ptr;
  } else {
    put(text);
  }
  put("\r\n"sv);
  head.append(line.data(), static_cast<std::size_t>(out - line.data()));
}

template <class Stream>
class Http1Connection;
template <class Stream>
class Http1Body;

// The response writer of one HTTP/1.1 exchange.
template <class Stream>
class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Connection<Stream>& conn, const Request& request, Header& header)
      : conn_(conn),
        request_(request),
        isHead_(request.method == "HEAD"),
        http10_(request.proto == "HTTP/1.0"),
        header_(header) {}

  Header& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0 || outcome_ == Outcome::kHijacked) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status <= 199 && status != 101) return;  // interim answers are not relayed
    status_ = status;
  }

  Task<Error> write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (connectionLost()) co_return Error("http: connection has been closed");
    if (!bodyAllowed()) {
      discardedCount_ += data.size();
      co_return Error();
    }
    if (!headSent() && unsent_.size() + data.size() <= kUnsentBodyLimit) {
      unsent_.append(data);
      co_return Error();
    }
    co_return co_await sendBody(data, false);
  }

  Task<Error> flush() override {
    if (status_ == 0) writeHeader(200);
    if (connectionLost()) co_return Error("http: connection has been closed");
    if (headSent()) co_return Error();
    co_return co_await sendBody({}, false);
  }

  Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;

  int status() const override { return status_; }
  bool headSent() const override { return framing_ != Framing::kHeadUnsent; }

  bool discardUnsent() override {
    if (headSent()) return false;
    status_ = 0;
    header_.clear();
    unsent_.clear();
    discardedCount_ = 0;
    return true;
  }

  void abort() override;
  Task<HijackResult> hijack() override;

  // Completes the answer after the handler returned.
  Task<void> complete() {
    if (outcome_ != Outcome::kOpen) co_return;
    if (status_ == 0) writeHeader(200);
    if (!headSent()) {
      co_await sendBody({}, true);
    } else if (framing_ == Framing::kChunked) {
      std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
      co_await sendRaw(last);
    }
    if (declaredLength_ >= 0 && bodyAllowed() && sent_ < static_cast<std::uint64_t>(declaredLength_)) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
  }

  bool reusable() const { return outcome_ == Outcome::kOpen && !closeAfter_; }
  bool hijacked() const { return outcome_ == Outcome::kHijacked; }
  void closeAfterResponse() { closeAfter_ = true; }
  void watchBody(const Http1Body<Stream>* body) { body_ = body; }

 private:
  // How the exchange ended early, if it did.
  enum class Outcome : std::uint8_t {
    kOpen,      // answering, or answered in full
    kFailed,    // a write to the client failed
    kAborted,   // the handler gave up: the connection was closed at once
    kHijacked,  // the handler took the connection over
  };
  // How the body is delimited on the wire, fixed when the head goes out.
  enum class Framing : std::uint8_t {
    kHeadUnsent,
    kDelimited,  // by a Content-Length, by the connection's end, or there is no body
    kChunked,
  };

  bool bodyAllowed() const { return !isHead_ && bodyAllowedForStatus(status_); }
  bool connectionLost() const { return outcome_ == Outcome::kFailed || outcome_ == Outcome::kAborted; }

  // firstWrite: the write that did not fit in unsent_, for sniffing the
  // content type when nothing waited.
  void appendHead(std::string& head, bool final, std::string_view firstWrite) {
    appendStatusLine(head, status_);

    FramingFields framing = findFramingFields(header_);
    if (equalsIgnoreCase(framing.connection, "close")) closeAfter_ = true;
    if (request_.bodyLimitExceeded()) closeAfter_ = true;
    // The client waits for "100 Continue" before it sends the body, or sends
    // it anyway: the connection cannot carry another request.
    if (body_ && body_->continueOutstanding()) closeAfter_ = true;
    if (framing.hasConnection) header_.del("Connection");
    if (framing.hasTransferEncoding) header_.del("Transfer-Encoding");
    if (framing.hasContentLength && (status_ == 204 || (status_ >= 100 && status_ <= 199))) {
      header_.del("Content-Length");
      framing.hasContentLength = false;
    }
    declaredLength_ = framing.hasContentLength ? takeDeclaredLength(header_) : -1;

    bool allowed = bodyAllowedForStatus(status_);
    std::string_view first = unsent_.empty() ? firstWrite : std::string_view(unsent_);
    if (allowed && !isHead_ && !first.empty() && !framing.hasContentType) {
      header_.add("Content-Type", sniffContentType(first));
    }
    bool hasDate = appendFieldLines(head, header_);
    if (!hasDate) head += dateLine();
    framing_ = Framing::kDelimited;
    if (allowed && declaredLength_ < 0) {
      if (final) {
        std::size_t length = isHead_ ? discardedCount_ : unsent_.size();
        if (!isHead_ || length > 0) {
          head += "Content-Length: "sv;
          appendDecimal(head, length);
          head += "\r\n"sv;
        }
      } else if (http10_) {
        closeAfter_ = true;  // an HTTP/1.0 client knows no chunks: the body ends with the connection
      } else if (!isHead_) {
        framing_ = Framing::kChunked;
        head += "Transfer-Encoding: chunked\r\n"sv;
      }
    }
    if (closeAfter_ || conn_.closing() || conn_.draining()) {
      closeAfter_ = true;
      head += "Connection: close\r\n"sv;
    } else if (http10_) {
      head += "Connection: keep-alive\r\n"sv;
    }
    head += "\r\n"sv;
  }

  // Sends the head (when not yet sent), what waited, and data; never more
  // body than a declared Content-Length allows.
  Task<Error> sendBody(std::string_view data, bool final) {
    PooledText pooled;
    std::string& head = pooled.item;
    if (!headSent()) {
      head.reserve(256);
      appendHead(head, final, data);
    }
    std::string_view waiting = unsent_;
    bool truncated = false;
    std::uint64_t room = roomUnderDeclared(declaredLength_, sent_);
    if (waiting.size() > room) waiting = waiting.substr(0, room), truncated = true;
    room -= waiting.size();
    if (data.size() > room) data = data.substr(0, room), truncated = true;
    std::array<asio::const_buffer, 6> buffers;
    std::size_t count = 0;
    if (!head.empty()) buffers[count++] = asio::buffer(head);
    std::size_t bodyBytes = waiting.size() + data.size();
    std::array<char, 24> sizeLine;
    if (bodyAllowed() && bodyBytes > 0) {
      if (framing_ == Framing::kChunked) {
        int len = std::snprintf(sizeLine.data(), sizeLine.size(), "%zx\r\n", bodyBytes);
        buffers[count++] = asio::buffer(sizeLine.data(), static_cast<std::size_t>(len));
      }
      if (!waiting.empty()) buffers[count++] = asio::buffer(waiting.data(), waiting.size());
      if (!data.empty()) buffers[count++] = asio::buffer(data.data(), data.size());
      if (framing_ == Framing::kChunked) buffers[count++] = asio::buffer("\r\n", 2);
      sent_ += bodyBytes;
    }
    if (final && framing_ == Framing::kChunked) buffers[count++] = asio::buffer("0\r\n\r\n", 5);
    // Written here rather than through sendRaw: a frame fewer for every answer.
    Error failure;
    if (count > 0) {
      std::span<asio::const_buffer> pending(buffers.data(), count);
      ErrorCode ec;
      if constexpr (kPlain<Stream>) pending = writeAtOnce(conn_.stream(), pending, ec);
      if (!ec && !pending.empty()) {
        auto [writeEc, n] = co_await asio::async_write(conn_.stream(), std::span<const asio::const_buffer>(pending), kTuple);
        ec = writeEc;
      }
      failure = writeFailure(ec);
    }
    unsent_.clear();
    if (!failure && truncated) failure = Error("http: wrote more than the declared Content-Length");
    co_return failure;
  }

  Task<Error> sendRaw(std::span<const asio::const_buffer> buffers);
  // The error of a failed write to the client, which ends the exchange.
  Error writeFailure(const ErrorCode& ec) {
    if (!ec) return Error();
    outcome_ = Outcome::kFailed;
    conn_.markFailed();
    return Error(ec.message());
  }

  Http1Connection<Stream>& conn_;
  const Request& request_;
  const Http1Body<Stream>* body_ = nullptr;
  const bool isHead_;
  const bool http10_;
  Header& header_;  // empty at the start, kept by the exchange
  int status_ = 0;
  Outcome outcome_ = Outcome::kOpen;
  Framing framing_ = Framing::kHeadUnsent;
  bool closeAfter_ = false;  // the connection ends after this answer
  std::int64_t declaredLength_ = -1;
  std::uint64_t sent_ = 0;
  std::uint64_t discardedCount_ = 0;
  PooledText unsentBuffer_;  // a small body held back to go out with the head
  std::string& unsent_ = unsentBuffer_.item;
};

template <class Stream>
class Http1Body final : public BodySource {
 public:
  Http1Body(Http1Connection<Stream>& conn, RequestParser& parser, bool expectContinue,
            const Http1Writer<Stream>& writer)
      : conn_(conn), parser_(parser), expectContinue_(expectContinue), writer_(writer) {}

  Task<BodyRead> read(std::span<char> into) override;
  bool continueOutstanding() const { return expectContinue_ && !parser_.is_done(); }

 private:
  Http1Connection<Stream>& conn_;
  RequestParser& parser_;
  bool expectContinue_;
  const Http1Writer<Stream>& writer_;
};

// A connection's time-outs: each, counted from when it was started, ends the
// connection at its deadline while it runs. Between requests, the idle
// time-out; while a request is read (head or body) and while the connection
// lingers, the read time-out; from a request's head to the end of its
// answer, the write time-out. Kept together so that the three running flags
// share one byte. The idle time-out runs only while nothing is being read,
// so it shares its deadline with the read time-out: an idle connection
// keeps two deadlines, not three.
enum class Limit : std::uint8_t { kIdle, kRead, kWrite };

class TimeLimits {
 public:
  void start(Limit limit, Clock::duration length) {
    at_[slot(limit)] = Clock::now() + length;
    run(limit, true);
  }
  // Runs on from where it was started, or stops; the deadline stays.
  void run(Limit limit, bool on) {
    auto bit = static_cast<std::uint8_t>(1u << index(limit));
    running_ = on ? running_ | bit : running_ & ~bit;
  }
  bool running(Limit limit) const { return (running_ >> index(limit)) & 1u; }
  void shortenTo(Limit limit, Clock::time_point soon) { at_[slot(limit)] = std::min(at_[slot(limit)], soon); }
  // The earliest deadline of those running.
  Clock::time_point deadline() const {
    Clock::time_point earliest = kNoDeadline;
    for (Limit limit : {Limit::kIdle, Limit::kRead, Limit::kWrite}) {
      if (running(limit)) earliest = std::min(earliest, at_[slot(limit)]);
    }
    return earliest;
  }

 private:
  static std::size_t index(Limit limit) { return static_cast<std::size_t>(limit); }
  static std::size_t slot(Limit limit) { return limit == Limit::kWrite ? 1 : 0; }
  std::array<Clock::time_point, 2> at_{kNoDeadline, kNoDeadline};
  std::uint8_t running_ = 0;
};

// A holder of a connection's life. The count is kept in the connection
// (its hold() and letGo(), called on its loop's thread like all else of it),
// so that an idle connection carries four bytes for its owners where shared
// ownership took a control block and a reference of the connection to
// itself.
template <class Conn>
class Held {
 public:
  explicit Held(Conn* conn) : conn_(conn) { conn_->hold(); }
  Held(const Held& other) : Held(other.conn_) {}
  Held(Held&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (conn_ != nullptr) conn_->letGo();
  }
  Conn* operator->() const { return conn_; }
  Conn& operator*() const { return *conn_; }

 private:
  Conn* conn_;
};

// Stands in for the ready read on TLS, where bytes must be read through the
// TLS stream to be of use.
struct NoReadyRead {};
template <class Stream>
using ReadyReadFor = std::conditional_t<kPlain<Stream>, ReadyRead<Http1Connection<Stream>>, NoReadyRead>;

template <class Stream>
class Http1Connection final : public Deadlined,
                              private ReadyReadFor<Stream> {
 public:
  Http1Connection(Stream stream, std::shared_ptr<DeadlineSweeper> sweeper, CompactEndpoint remote,
                  CompactEndpoint local)
      : stream_(std::move(stream)), sweeper_(std::move(sweeper)), remote_(remote), local_(local) {
    limits_.start(Limit::kRead, config().readTimeout);
    sweeper_->add(this);
    if constexpr (kPlain<Stream>) {
      ErrorCode ignored;
      stream_.non_blocking(true, ignored);
    }
    sweeper_->loopConnections().add(this);
  }
  ~Http1Connection() override {
    sweeper_->remove(this);
    sweeper_->loopConnections().remove(this);
  }

  // The next answer whose head is not yet out says "Connection: close" and
  // ends the connection. An answer already sent promised the client another
  // request, which it may be sending right now: that one is still served
  // (and closes), so a connection between requests gets a short while to
  // send it before it closes.
  void drain() override {
    draining_ = true;
    if (parked_) shortenWaitForDrain();
  }
  bool draining() const { return draining_; }

  // Serves requests until the connection ends; between requests nothing but
  // a pending wait for the next bytes holds the connection.
  void start() { spawnGuarded(stream_.get_executor(), serveRequests(Held(this))); }

  // For Held and the ready read: the last holder to let go ends the
  // connection.
  void hold() { ++holders_; }
  void letGo() {
    if (--holders_ == 0) delete this;
  }

  bool closing() const { return life_ != Life::kOpen; }
  Stream& stream() { return stream_; }
  ReadBuffer& buffer() { return buffer_; }
  // Frees the read buffer's memory when it holds nothing and no pending read
  // is about to fill it.
  void releaseEmptyBuffer() {
    if (buffer_.size() == 0 && inbound_ != Inbound::kWatched) buffer_.shrink_to_fit();
  }
  bool handlerRunning() const { return limits_.running(Limit::kWrite); }
  void setReading(bool on) { limits_.run(Limit::kRead, on); }

  void markFailed() {
    if (life_ == Life::kOpen) life_ = Life::kLastExchange;
    if (currentCancel_) currentCancel_->cancel();
  }

  // Closes the socket at once; pending operations end with an error.
  void shutdown() {
    if (life_ == Life::kClosed) return;
    life_ = Life::kClosed;
    sweeper_->remove(this);
    ErrorCode ignored;
    lowestLayer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowestLayer(stream_).close(ignored);
    if (currentCancel_) currentCancel_->cancel();
  }

  void releaseToHijacker() {
    life_ = Life::kHijacked;
    limits_.run(Limit::kRead, false);
    limits_.run(Limit::kWrite, false);
    sweeper_->remove(this);
  }

  Clock::time_point deadline() const override {
    return limits_.deadline();
  }
  void expire() override { shutdown(); }

  // Reads more bytes into the buffer; a pending watch for bytes is waited
  // for instead of starting a second read. An error or the end of the
  // stream is final.
  Task<ErrorCode> readMore() {
    ErrorCode settled = co_await settleWatch();
    if (settled || buffer_.size() > 0) co_return settled;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    if (ec) {
      inbound_ = Inbound::kEnded;
      co_return ec;
    }
    buffer_.commit(n);
    co_return ErrorCode();
  }

  // Lets a pending watch for bytes end (what it read is in the buffer); eof
  // when nothing more can arrive.
  Task<ErrorCode> settleWatch() {
    while (inbound_ == Inbound::kWatched) {
      if (!watchEnded_) watchEnded_ = std::make_unique<asio::steady_timer>(stream_.get_executor());
      watchEnded_->expires_at(kNoDeadline);
      co_await watchEnded_->async_wait(kTuple);
    }
    if (inbound_ == Inbound::kEnded) co_return ErrorCode(asio::error::eof);
    co_return ErrorCode();
  }

  // Reads the client's next bytes straight into `into`, bypassing the empty
  // buffer: a hijacked connection waiting for bytes then holds no buffer of
  // its own. An error or the end of the stream is final.
  Task<std::pair<ErrorCode, std::size_t>> readSomeInto(std::span<char> into) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    if (ec) inbound_ = Inbound::kEnded;
    co_return std::pair{ec, n};
  }

  // Starts waiting for the client's next bytes. While a handler works on a
  // request whose body has been read, this notices a client that closes its
  // side, and the request is cancelled; bytes that arrive (a pipelined
  // request) stay in the buffer for the next request.
  void watchForBytes() {
    if (inbound_ != Inbound::kQuiet || life_ == Life::kClosed || life_ == Life::kHijacked || buffer_.size() > 0) {
      return;
    }
    inbound_ = Inbound::kWatched;
    if constexpr (kPlain<Stream>) {
      // A connection with nothing to read holds no buffer while it waits;
      // freed at once, the memory serves the next connection that reads.
      buffer_.shrink_to_fit();
      this->startReadyRead(stream_, sweeper_->loopConnections().reactor());
    } else {
      stream_.async_read_some(buffer_.prepare(kReadChunk), [self = Held(this)](ErrorCode ec, std::size_t n) {
        if (!ec) self->buffer_.commit(n);
        self->watchEnded(ec);
      });
    }
  }

 private:
  friend ReadyRead<Http1Connection>;
  std::span<char> roomForBytes() {
    auto room = buffer_.prepare(kReadChunk);
    return {static_cast<char*>(room.data()), room.size()};
  }
  void roomUnused() { buffer_.shrink_to_fit(); }
  void bytesRead(const ErrorCode& ec, std::size_t n) {
    if (!ec) buffer_.commit(n);
    watchEnded(ec);
  }

  void watchEnded(ErrorCode ec) {
    inbound_ = Inbound::kQuiet;
    if (ec || life_ == Life::kClosed) {
      // End of stream or an error: no further request can arrive, and
      // whatever waits for this one is told that the client is gone.
      inbound_ = Inbound::kEnded;
      if (currentCancel_) currentCancel_->cancel();
    }
    if (watchEnded_) watchEnded_->cancel();
    if (parked_) {
      parked_ = false;
      limits_.run(Limit::kIdle, false);
      if (inbound_ == Inbound::kEnded) {
        shutdown();
      } else {
        start();
      }
    }
  }

  // `self` keeps the connection alive while its requests are served; one
  // frame does both, since a keep-alive connection starts this anew for
  // every request.
  Task<void> serveRequests(Held<Http1Connection> self) {
    bool ended = false;
    while (!ended && life_ != Life::kClosed) {
      if (buffer_.size() == 0) {
        if (inbound_ == Inbound::kEnded) {
          ended = true;
        } else {
          park();
          break;
        }
      } else {
        // A new connection's read time-out runs on from its start.
        if (!limits_.running(Limit::kRead)) limits_.start(Limit::kRead, config().readTimeout);
        ended = !co_await serveOne();
        limits_.run(Limit::kRead, false);
        servedOne_ = true;
      }
    }
    if (ended && life_ != Life::kHijacked) co_await closeGracefully();
  }

  // Leaves the connection to the watch for bytes: within the read time-out
  // on a new connection, within the idle time-out between requests.
  void park() {
    if (servedOne_) limits_.start(Limit::kIdle, config().idleTimeout);
    parked_ = true;
    if (draining_) shortenWaitForDrain();
    watchForBytes();
  }

  void shortenWaitForDrain() {
    Clock::time_point soon = Clock::now() + kDrainWaitForRequest;
    limits_.shortenTo(Limit::kIdle, soon);
    limits_.shortenTo(Limit::kRead, soon);
  }

  // Answers a request that never reached a handler; the connection closes
  // afterwards. The reason reads "400 Bad Request: detail"; the status line
  // takes the part before the colon, the body all of it.
  Task<void> replyBeforeClose(std::string_view reason) {
    limits_.run(Limit::kRead, false);
    if (life_ == Life::kOpen) life_ = Life::kLastExchange;
    std::string_view statusPart = reason.substr(0, reason.find(':'));
    std::string message;
    message.reserve(128 + reason.size());
    message += "HTTP/1.1 ";
    message += statusPart;
    message += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    message += reason;
    limits_.start(Limit::kWrite, config().writeTimeout);
    co_await asio::async_write(stream_, asio::buffer(message), kTuple);
    limits_.run(Limit::kWrite, false);
  }

  // Ends the connection after a last answer: the sending side is shut, then
  // what the client still sends is dropped for a short while.
  Task<void> closeGracefully() {
    if (life_ == Life::kClosed) co_return;
    if (life_ == Life::kOpen) life_ = Life::kLastExchange;
    limits_.run(Limit::kIdle, false);
    limits_.run(Limit::kWrite, false);
    limits_.start(Limit::kRead, kLingerTime);
    if constexpr (!kPlain<Stream>) {
      if (inbound_ == Inbound::kQuiet) {
        // close_notify tells the client that the answer is complete.
        co_await stream_.async_shutdown(kTuple);
        shutdown();
        co_return;
      }
    }
    ErrorCode ignored;
    lowestLayer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    std::size_t drained = 0;
    while (life_ != Life::kClosed && drained < kLingerDrainLimit) {
      buffer_.consume(buffer_.size());
      if (co_await readMore()) break;
      drained += buffer_.size();
    }
    shutdown();
  }

  // Where the connection is in its life; it only moves down this list.
  enum class Life : std::uint8_t {
    kOpen,          // requests are served one after another
    kLastExchange,  // the exchange in progress (or the last answer) ends the connection
    kHijacked,      // a handler owns the socket now; it closes it
    kClosed,        // the socket is closed
  };
  // The reading side of the socket.
  enum class Inbound : std::uint8_t {
    kQuiet,    // no read outstanding
    kWatched,  // a wait for the client's next bytes is outstanding
    kEnded,    // the client closed its side, or a read failed: nothing more arrives
  };

  Task<bool> serveOne();

  // A head already whole in the buffer, as the client's next request almost
  // always is once its bytes have arrived, is parsed here rather than by an
  // asynchronous read, which costs an operation and a trip through the loop
  // even when it has nothing to read. need_more when the buffer holds no
  // whole head: the asynchronous read takes over from where this stopped.
  ErrorCode parseBufferedHead(RequestParser& parser) {
    if (buffer_.size() == 0) return bhttp::error::need_more;
    ErrorCode ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (!ec && !parser.is_header_done()) ec = bhttp::error::need_more;
    return ec;
  }

  const ListenerConfig& config() const { return sweeper_->listener().config; }

  Stream stream_;
  std::shared_ptr<DeadlineSweeper> sweeper_;  // also holds the listener's settings
  CompactEndpoint remote_;
  CompactEndpoint local_;
  ReadBuffer buffer_;
  std::unique_ptr<asio::steady_timer> watchEnded_;  // made when a coroutine waits for the watch
  // The flags that follow fill its tail padding.
  [[no_unique_address]] TimeLimits limits_;
  Life life_ = Life::kOpen;
  Inbound inbound_ = Inbound::kQuiet;
  bool parked_ : 1 = false;     // between requests: only the watch for bytes holds the connection
  bool draining_ : 1 = false;   // the server stops: no request after the next answer
  bool servedOne_ : 1 = false;  // a request has been served: the wait for the next one is idle
  std::uint32_t holders_ = 0;
  Cancellation* currentCancel_ = nullptr;  // the request's, while one is served
};

template <class Stream>
Task<bool> Http1Connection<Stream>::serveOne() {
  const ListenerConfig& cfg = config();
  PooledExchange exchange;
  Request& request = exchange.item->request;
  RequestParser parser(request, cfg.headerLimit);
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(cfg.headerLimit, UINT32_MAX)));
  parser.body_limit(boost::none);

  ErrorCode ec = parseBufferedHead(parser);
  if (ec == bhttp::error::need_more) {
    auto [readEc, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    ec = readEc;
  }
  if (ec) {
    if (life_ == Life::kClosed || ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted) {
      setReading(false);
      co_return false;
    }
    if (ec == bhttp::error::header_limit) {
      co_await replyBeforeClose("431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version && wellFormedVersion(requestLine(buffer_))) {
      co_await replyBeforeClose("505 HTTP Version Not Supported: unsupported protocol version");
    } else {
      co_await replyBeforeClose("400 Bad Request");
    }
    co_return false;
  }

  remote_.assignText(request.remoteAddr);
  local_.assignText(request.localAddr);
  request.tls = !kPlain<Stream>;
  std::string refusal = parser.finishHead();
  if (!refusal.empty()) {
    co_await replyBeforeClose(refusal);
    co_return false;
  }
  bool expectContinue = request.proto == "HTTP/1.1" && equalsIgnoreCase(request.header.get("Expect"), "100-continue");

  Http1Writer<Stream> writer(*this, request, exchange.item->answerHeader);
  Http1Body<Stream> body(*this, parser, expectContinue, writer);
  request.attachBody(&body);
  writer.watchBody(&body);
  if (!parser.keep_alive()) writer.closeAfterResponse();

  currentCancel_ = &request.cancellation();
  // However the exchange ends: callbacks registered by the handler may refer
  // to its frame, which is gone by then.
  struct ForgetCancellation {
    Cancellation*& held;
    ~ForgetCancellation() { held = nullptr; }
  } forgetCancellation{currentCancel_};
  limits_.start(Limit::kWrite, cfg.writeTimeout);
  if (parser.is_done()) {
    setReading(false);
    watchForBytes();
  }

  // The handler runs and the answer is completed in this frame rather than
  // in one of their own: a frame fewer for every request. What follows
  // tells whether the connection may carry another request.
  std::string failure;
  try {
    co_await sweeper_->listener().handler(writer, request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) {
    // The pipeline guards itself; this only keeps a stray failure from
    // taking the connection's thread with it.
    logf("http: panic serving %s: %v", remote_.text(), failure);
    writer.abort();
  }
  if (writer.hijacked()) co_return false;
  co_await writer.complete();
  limits_.run(Limit::kWrite, false);

  if (!writer.reusable() || life_ != Life::kOpen || inbound_ == Inbound::kEnded) co_return false;
  if (request.bodyLimitExceeded()) co_return false;
  if (!parser.is_done()) {
    if (expectContinue) co_return false;  // the client never sent the body
    if (!co_await request.discardBody(kDiscardLimit)) co_return false;
  }
  setReading(false);
  co_return true;
}

template <class Stream>
Task<BodyRead> Http1Body<Stream>::read(std::span<char> into) {
  if (parser_.is_done()) co_return BodyRead{};
  if (into.empty()) co_return BodyRead{};
  if (expectContinue_) {
    expectContinue_ = false;
    if (!writer_.headSent()) {
      static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(conn_.stream(), asio::buffer(interim.data(), interim.size()), kTuple);
      if (ec) {
        conn_.markFailed();
        co_return BodyRead{0, Error(ec.message())};
      }
    }
  }
  conn_.setReading(true);
  for (;;) {
    parser_.setBodyBuffer(into);
    auto [ec, n] = co_await bhttp::async_read_some(conn_.stream(), conn_.buffer(), parser_, kTuple);
    std::size_t got = parser_.bodyBytes();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      conn_.setReading(false);
      conn_.markFailed();
      std::string text = ec == bhttp::error::partial_message || ec == asio::error::eof ? "unexpected EOF" : ec.message();
      co_return BodyRead{0, Error(text)};
    }
    if (got > 0 || parser_.is_done()) {
      if (parser_.is_done()) {
        conn_.setReading(false);
        if (conn_.handlerRunning()) conn_.watchForBytes();
      }
      co_return BodyRead{got, Error()};
    }
  }
}

template <class Stream>
Task<Error> Http1Writer<Stream>::sendRaw(std::span<const asio::const_buffer> buffers) {
  if (buffers.empty()) co_return Error();
  auto [ec, n] = co_await asio::async_write(conn_.stream(), buffers, kTuple);
  co_return writeFailure(ec);
}

template <class Stream>
void Http1Writer<Stream>::abort() {
  if (outcome_ == Outcome::kAborted || outcome_ == Outcome::kHijacked) return;
  outcome_ = Outcome::kAborted;
  conn_.shutdown();
}

template <class Stream>
Task<Error> Http1Writer<Stream>::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if constexpr (!kPlain<Stream>) {
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  } else {
    if (status_ == 0) writeHeader(200);
    if (connectionLost()) co_return Error("http: connection has been closed");
    if (!bodyAllowed() || length == 0) co_return co_await ResponseWriter::sendFile(fd, offset, length);
    if (!headSent()) {
      if (declaredLength_ < 0 && !header_.has("Content-Length") && length <= kUnsentBodyLimit) {
        co_return co_await ResponseWriter::sendFile(fd, offset, length);
      }
      Error e = co_await sendBody({}, false);
      if (e) co_return e;
    }
    if (framing_ == Framing::kChunked) co_return co_await ResponseWriter::sendFile(fd, offset, length);
    bool truncated = false;
    std::uint64_t room = roomUnderDeclared(declaredLength_, sent_);
    if (length > room) length = room, truncated = true;
    // The file's bytes go from the page cache to the socket without a copy.
    PlainSocket& socket = conn_.stream();
    socket.native_non_blocking(true);
    off_t position = static_cast<off_t>(offset);
    while (length > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20));
      ssize_t sent = ::sendfile(socket.native_handle(), fd, &position, want);
      if (sent > 0) {
        length -= static_cast<std::uint64_t>(sent);
        sent_ += static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) {
          outcome_ = Outcome::kFailed;
          conn_.markFailed();
          co_return Error(ec.message());
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      std::string text = sent == 0 ? "unexpected end of file" : std::strerror(errno);
      outcome_ = Outcome::kFailed;
      conn_.markFailed();
      co_return Error(text);
    }
    if (truncated) co_return Error("http: wrote more than the declared Content-Length");
    co_return Error();
  }
}

template <class Stream>
class Http1Hijacked final : public HijackedConnection {
 public:
  explicit Http1Hijacked(Held<Http1Connection<Stream>> conn) : conn_(std::move(conn)) {}
  ~Http1Hijacked() override { close(); }

  Task<BodyRead> readSome(std::span<char> into) override {
    if (into.empty()) co_return BodyRead{};
    ReadBuffer& buffer = conn_->buffer();
    if (buffer.size() == 0) {
      ErrorCode ec = co_await conn_->settleWatch();
      if (!ec && buffer.size() == 0) {
        auto [failure, n] = co_await conn_->readSomeInto(into);
        if (!failure) co_return BodyRead{n, Error()};
        ec = failure;
      }
      if (ec == asio::error::eof) co_return BodyRead{};
      if (ec) co_return BodyRead{0, Error(ec.message())};
    }
    std::size_t n = std::min(into.size(), buffer.size());
    std::memcpy(into.data(), buffer.data().data(), n);
    buffer.consume(n);
    co_return BodyRead{n, Error()};
  }

  Task<Error> writeAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(conn_->stream(), asio::buffer(data), kTuple);
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

  void close() override { conn_->shutdown(); }

 private:
  Held<Http1Connection<Stream>> conn_;
};

template <class Stream>
Task<HijackResult> Http1Writer<Stream>::hijack() {
  if (headSent() || outcome_ != Outcome::kOpen) {
    co_return HijackResult{nullptr, Error("http: connection already answered")};
  }
  outcome_ = Outcome::kHijacked;
  conn_.releaseToHijacker();
  auto hijacked = std::make_unique<Http1Hijacked<Stream>>(Held(&conn_));
  ReadBuffer& buffer = conn_.buffer();
  if (buffer.size() > 0) {
    auto data = buffer.data();
    hijacked->buffered.assign(static_cast<const char*>(data.data()), data.size());
    buffer.consume(data.size());
  }
  // The new owner reads into buffers of its own.
  conn_.releaseEmptyBuffer();
  co_return HijackResult{std::move(hijacked), Error()};
}

}  // namespace

CompactEndpoint::CompactEndpoint(const tcp::endpoint& endpoint) : port_(endpoint.port()) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    asio::ip::address_v4::bytes_type v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes_.begin());
  } else {
    bytes_ = address.to_v6().to_bytes();
    scope_ = address.to_v6().scope_id();
    v6_ = true;
  }
}

namespace {

// The decimal text of each byte value, its length in the last place.
constexpr std::array<std::array<char, 4>, 256> kByteTexts = [] {
  std::array<std::array<char, 4>, 256> texts{};
  for (int value = 0; value < 256; ++value) {
    std::array<char, 4>& text = texts[static_cast<std::size_t>(value)];
    int length = 0;
    if (value >= 100) text[length++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[length++] = static_cast<char>('0' + value / 10 % 10);
    text[length++] = static_cast<char>('0' + value % 10);
    text[3] = static_cast<char>(length);
  }
  return texts;
}();

}  // namespace

// Every request forms both texts, so IPv4 (the common case) is written
// directly rather than through the resolver library's formatting: each
// byte's text is copied whole from a table (with one byte more, which the
// next piece overwrites). out has room for 24 bytes.
char* CompactEndpoint::writeV4(char* out) const {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::array<char, 4>& text = kByteTexts[bytes_[i]];
    std::memcpy(out, text.data(), 4);
    out += text[3];
    *out++ = i < 3 ? '.' : ':';
  }
  return std::to_chars(out, out + 5, port_).ptr;
}

std::string CompactEndpoint::text() const {
  if (v6_) {
    return "[" + asio::ip::address_v6(bytes_, scope_).to_string() + "]:" + std::to_string(port_);
  }
  char buffer[24];
  return std::string(buffer, static_cast<std::size_t>(writeV4(buffer) - buffer));
}

void CompactEndpoint::assignText(std::string& out) const {
  if (v6_) {
    out = text();
    return;
  }
  char buffer[24];
  out.assign(buffer, static_cast<std::size_t>(writeV4(buffer) - buffer));
}

void logEscapedFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logf("http: unexpected failure: %v", e.what());
  } catch (...) {
    logLine("http: unexpected failure");
  }
}

void serveHttp1Plain(PlainSocket socket, std::shared_ptr<DeadlineSweeper> sweeper) {
  ErrorCode ec;
  CompactEndpoint remote(socket.remote_endpoint(ec));
  CompactEndpoint local(socket.local_endpoint(ec));
  socket.set_option(tcp::no_delay(true), ec);
  Held(new Http1Connection<PlainSocket>(std::move(socket), std::move(sweeper), remote, local))->start();
}

void serveHttp1Tls(TlsSocket stream, std::shared_ptr<DeadlineSweeper> sweeper, CompactEndpoint remote,
                   CompactEndpoint local) {
  Held(new Http1Connection<TlsSocket>(std::move(stream), std::move(sweeper), remote, local))->start();
}

}  // namespace torvane::http::detail
