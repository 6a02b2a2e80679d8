// HTTP/1.1 over a plain or TLS stream: Beast parses, this file owns the
// semantics (time-outs, keep-alive, body limits, framing of the answer).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/sendfile.h>

#include <cstring>

#include "http/connection.hpp"

namespace torvane::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoDeadline = Clock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bodies up to this size wait for the handler's end so that they can go out
// with a Content-Length in one write.
constexpr std::size_t kUnsentBodyLimit = 16 * 1024;
// A handler may leave this much of a request body unread and the connection
// still be reused: the rest is read and dropped.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;

template <class Stream>
tcp::socket& lowestLayer(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Header values never carry CR, LF or NUL onto the wire.
void appendSanitized(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A host header as browsers and the standard library accept it.
bool validHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("\"<>\\^`{|}", c) != nullptr) return false;
  }
  return true;
}

bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string chunkSizeLine(std::size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

template <class Stream>
class Http1Connection;

// The response writer of one HTTP/1.1 exchange.
template <class Stream>
class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Connection<Stream>& conn, const Request& request) : conn_(conn), request_(request) {}

  Header& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    if (status >= 100 && status <= 199 && status != 101) return;  // interim answers are not relayed
    status_ = status;
  }

  Task<Error> write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return Error("http: connection has been closed");
    if (!bodyAllowed()) {
      discardedCount_ += data.size();
      co_return Error();
    }
    if (declaredLength_ >= 0) {
      std::uint64_t room = static_cast<std::uint64_t>(declaredLength_) - std::min<std::uint64_t>(sent_ + unsent_.size(), declaredLength_);
      if (data.size() > room) {
        co_await write(data.substr(0, room));
        co_return Error("http: wrote more than the declared Content-Length");
      }
    }
    if (!headSent_ && unsent_.size() + data.size() <= kUnsentBodyLimit) {
      unsent_.append(data);
      co_return Error();
    }
    co_return co_await sendBody(data, false);
  }

  Task<Error> flush() override {
    if (status_ == 0) writeHeader(200);
    if (failed_) co_return Error("http: connection has been closed");
    if (headSent_) co_return Error();
    co_return co_await sendBody({}, false);
  }

  Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;

  int status() const override { return status_; }
  bool headSent() const override { return headSent_; }

  bool discardUnsent() override {
    if (headSent_) return false;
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
    if (failed_ || aborted_ || hijacked_) co_return;
    if (status_ == 0) writeHeader(200);
    if (!headSent_) {
      co_await sendBody({}, true);
    } else if (chunked_) {
      std::vector<asio::const_buffer> last{asio::const_buffer("0\r\n\r\n", 5)};
      co_await sendRaw(last);
    }
    if (declaredLength_ >= 0 && bodyAllowed() && sent_ < static_cast<std::uint64_t>(declaredLength_)) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
  }

  bool reusable() const { return !failed_ && !aborted_ && !hijacked_ && !closeAfter_; }
  bool hijacked() const { return hijacked_; }
  void closeAfterResponse() { closeAfter_ = true; }

 private:
  bool bodyAllowed() const { return request_.method != "HEAD" && bodyAllowedForStatus(status_); }

  std::string buildHead(bool final) {
    std::string head;
    head.reserve(256);
    head += "HTTP/1.1 ";
    head += std::to_string(status_);
    head.push_back(' ');
    std::string_view text = statusText(status_);
    head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
    head += "\r\n";

    if (header_.has("Connection") && equalsIgnoreCase(header_.get("Connection"), "close")) closeAfter_ = true;
    header_.del("Connection");
    header_.del("Transfer-Encoding");
    if (status_ == 204 || (status_ >= 100 && status_ <= 199)) header_.del("Content-Length");

    bool allowed = bodyAllowedForStatus(status_);
    std::uint64_t declared = 0;
    std::string_view cl = header_.get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      std::string copy(cl);
      unsigned long long v = std::strtoull(copy.c_str(), &end, 10);
      if (end && *end == '\0' && copy[0] >= '0' && copy[0] <= '9') {
        declared = v;
        declaredLength_ = static_cast<std::int64_t>(v);
      } else {
        header_.del("Content-Length");
      }
    }
    if (allowed && request_.method != "HEAD" && !header_.has("Content-Type") && !unsent_.empty()) {
      header_.set("Content-Type", sniffContentType(unsent_));
    }
    (void)declared;

    for (const Header::Field& f : header_.fields()) {
      if (!validFieldName(f.key)) continue;
      head += f.key;
      head += ": ";
      appendSanitized(head, f.value);
      head += "\r\n";
    }
    if (!header_.has("Date")) {
      head += "Date: ";
      head += httpDate();
      head += "\r\n";
    }
    if (allowed && declaredLength_ < 0) {
      if (final) {
        std::size_t length = request_.method == "HEAD" ? discardedCount_ : unsent_.size();
        if (request_.method != "HEAD" || length > 0) {
          head += "Content-Length: ";
          head += std::to_string(length);
          head += "\r\n";
        }
      } else if (request_.method != "HEAD") {
        chunked_ = true;
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
    if (closeAfter_ || conn_.closing()) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  // Sends the head (when not yet sent), what waited, and data.
  Task<Error> sendBody(std::string_view data, bool final) {
    std::vector<asio::const_buffer> buffers;
    std::string head;
    std::string sizeLine;
    if (!headSent_) {
      head = buildHead(final);
      headSent_ = true;
      buffers.push_back(asio::buffer(head));
    }
    std::size_t bodyBytes = unsent_.size() + data.size();
    if (bodyAllowed() && bodyBytes > 0) {
      if (chunked_) {
        sizeLine = chunkSizeLine(bodyBytes);
        buffers.push_back(asio::buffer(sizeLine));
      }
      if (!unsent_.empty()) buffers.push_back(asio::buffer(unsent_));
      if (!data.empty()) buffers.push_back(asio::buffer(data));
      if (chunked_) buffers.push_back(asio::buffer("\r\n", 2));
      sent_ += bodyBytes;
    }
    if (final && chunked_) buffers.push_back(asio::buffer("0\r\n\r\n", 5));
    Error failure = co_await sendRaw(buffers);
    unsent_.clear();
    co_return failure;
  }

  Task<Error> sendRaw(const std::vector<asio::const_buffer>& buffers);

  Http1Connection<Stream>& conn_;
  const Request& request_;
  Header header_;
  int status_ = 0;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool hijacked_ = false;
  bool closeAfter_ = false;
  std::int64_t declaredLength_ = -1;
  std::uint64_t sent_ = 0;
  std::uint64_t discardedCount_ = 0;
  std::string unsent_;
};

template <class Stream>
class Http1Body final : public BodySource {
 public:
  Http1Body(Http1Connection<Stream>& conn, bhttp::request_parser<bhttp::buffer_body>& parser, bool expectContinue,
            const Http1Writer<Stream>& writer)
      : conn_(conn), parser_(parser), expectContinue_(expectContinue), writer_(writer) {}

  Task<BodyRead> read(std::span<char> into) override;

 private:
  Http1Connection<Stream>& conn_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectContinue_;
  const Http1Writer<Stream>& writer_;
};

template <class Stream>
class Http1Connection : public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(Stream stream, std::shared_ptr<const ListenerShared> shared, std::string remote, std::string local)
      : stream_(std::move(stream)),
        shared_(std::move(shared)),
        remote_(std::move(remote)),
        local_(std::move(local)),
        timer_(stream_.get_executor()) {}

  Task<void> run() {
    auto self = this->shared_from_this();
    asio::co_spawn(stream_.get_executor(), [self]() { return self->watch(); }, asio::detached);
    bool first = true;
    for (;;) {
      if (!co_await waitForRequest(first)) break;
      first = false;
      if (!co_await serveOne()) break;
    }
    shutdown();
  }

  bool closing() const { return closing_; }
  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }

  void setReading(bool on) {
    reading_ = on;
    rearm();
  }

  void markFailed() {
    closing_ = true;
    if (currentCancel_) currentCancel_->cancel();
  }

  // Closes the socket at once; pending operations end with an error.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    beast::error_code ignored;
    lowestLayer(stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowestLayer(stream_).close(ignored);
    timer_.cancel();
    if (currentCancel_) currentCancel_->cancel();
  }

  void releaseToHijacker() {
    hijacked_ = true;
    reading_ = false;
    handlerRunning_ = false;
    timer_.cancel();
  }

  bool hijacked() const { return hijacked_; }

 private:
  Task<void> watch() {
    auto self = this->shared_from_this();
    while (!closed_ && !hijacked_) {
      Clock::time_point deadline = currentDeadline();
      armed_ = deadline;
      timer_.expires_at(deadline);
      co_await timer_.async_wait(kTuple);
      if (closed_ || hijacked_) break;
      if (Clock::now() >= currentDeadline()) {
        shutdown();
        break;
      }
    }
  }

  Clock::time_point currentDeadline() const {
    Clock::time_point d = kNoDeadline;
    if (idle_) d = std::min(d, idleDeadline_);
    if (reading_) d = std::min(d, readDeadline_);
    if (handlerRunning_) d = std::min(d, writeDeadline_);
    return d;
  }

  void rearm() {
    if (currentDeadline() < armed_) timer_.cancel();
  }

  // Waits for the first byte of the next request within the idle time.
  Task<bool> waitForRequest(bool first) {
    const ListenerConfig& cfg = shared_->config;
    if (first || buffer_.size() > 0) {
      if (first) {
        readDeadline_ = Clock::now() + cfg.readTimeout;
        setReading(true);
      }
      co_return !closed_;
    }
    idleDeadline_ = Clock::now() + cfg.idleTimeout;
    idle_ = true;
    rearm();
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
    idle_ = false;
    if (ec || n == 0) co_return false;
    buffer_.commit(n);
    readDeadline_ = Clock::now() + cfg.readTimeout;
    setReading(true);
    co_return true;
  }

  // Answers a request that never reached a handler and closes. The reason
  // reads "400 Bad Request: detail"; the status line takes the part before
  // the colon, the body all of it.
  Task<void> replyAndClose(std::string_view reason) {
    std::string_view statusPart = reason.substr(0, reason.find(':'));
    std::string message = "HTTP/1.1 " + std::string(statusPart) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(reason);
    writeDeadline_ = Clock::now() + std::chrono::seconds(5);
    handlerRunning_ = true;
    rearm();
    co_await asio::async_write(stream_, asio::buffer(message), kTuple);
    handlerRunning_ = false;
  }

  Task<bool> serveOne();

  Stream stream_;
  std::shared_ptr<const ListenerShared> shared_;
  std::string remote_;
  std::string local_;
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  Clock::time_point armed_ = kNoDeadline;
  Clock::time_point idleDeadline_ = kNoDeadline;
  Clock::time_point readDeadline_ = kNoDeadline;
  Clock::time_point writeDeadline_ = kNoDeadline;
  bool idle_ = false;
  bool reading_ = false;
  bool handlerRunning_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool hijacked_ = false;
  std::shared_ptr<Cancellation> currentCancel_;
};

// Fills the request from the parsed head; returns the reason of a 400/501
// answer when the head must be refused.
std::string buildRequest(const bhttp::request_parser<bhttp::buffer_body>& parser, Request& r) {
  const auto& msg = parser.get();
  r.method = std::string(msg.method_string());
  r.requestUri = std::string(msg.target());
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";

  int contentLengths = 0;
  int hosts = 0;
  std::string firstLength;
  bool transferEncoding = false;
  std::string te;
  for (const auto& field : msg) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    if (equalsIgnoreCase(name, "Content-Length")) {
      if (contentLengths > 0 && value != firstLength) return "400 Bad Request: conflicting Content-Length";
      if (contentLengths == 0) firstLength = std::string(value);
      ++contentLengths;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (transferEncoding) te += ",";
      te += std::string(value);
      transferEncoding = true;
    } else if (equalsIgnoreCase(name, "Host")) {
      ++hosts;
      r.host = std::string(value);
      continue;  // the host is a request field, not a header
    }
    r.header.add(name, value);
  }
  if (transferEncoding && contentLengths > 0) return "400 Bad Request: both Content-Length and Transfer-Encoding";
  if (transferEncoding && !equalsIgnoreCase(trimSpace(te), "chunked")) return "400 Bad Request: unsupported Transfer-Encoding";
  if (hosts > 1) return "400 Bad Request: too many Host headers";
  if (hosts == 0 && msg.version() == 11) return "400 Bad Request: missing required Host header";
  if (!validHostHeader(r.host)) return "400 Bad Request: malformed Host header";
  if (auto length = parser.content_length()) r.contentLength = static_cast<std::int64_t>(*length);
  if (!transferEncoding && contentLengths == 0) r.contentLength = 0;

  std::string_view target = r.requestUri;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    std::size_t authority = target.find("//") + 2;
    std::size_t slash = target.find_first_of("/?", authority);
    if (r.host.empty()) r.host = std::string(target.substr(authority, slash == std::string_view::npos ? target.npos : slash - authority));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else if (target == "*" && r.method == "OPTIONS") {
    r.path = "*";
    r.rawPath = "*";
    return {};
  } else if (target.empty() || target.front() != '/') {
    return "400 Bad Request: malformed request target";
  }
  std::size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  r.rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (r.rawPath.empty()) r.rawPath = "/";
  if (!decodePath(r.rawPath, r.path)) return "400 Bad Request: malformed URL escape";
  // C++ file calls would stop at NUL, and CR/LF would reach headers and logs.
  if (hasControlCharacter(r.path)) return "400 Bad Request: control character in path";
  return {};
}

template <class Stream>
Task<bool> Http1Connection<Stream>::serveOne() {
  const ListenerConfig& cfg = shared_->config;
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(cfg.headerLimit));
  parser.body_limit(boost::none);

  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
  if (ec) {
    setReading(false);
    if (closed_ || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return false;
    }
    if (ec == bhttp::error::header_limit) {
      co_await replyAndClose("431 Request Header Fields Too Large");
    } else if (ec == bhttp::error::bad_version) {
      co_await replyAndClose("505 HTTP Version Not Supported: unsupported protocol version");
    } else {
      co_await replyAndClose("400 Bad Request");
    }
    co_return false;
  }

  Request request;
  request.remoteAddr = remote_;
  request.localAddr = local_;
  request.tls = !std::is_same_v<Stream, tcp::socket>;
  std::string refusal = buildRequest(parser, request);
  if (!refusal.empty()) {
    setReading(false);
    co_await replyAndClose(refusal);
    co_return false;
  }
  bool expectContinue = equalsIgnoreCase(request.header.get("Expect"), "100-continue") && request.proto == "HTTP/1.1";
  bool keepAlive = parser.keep_alive();

  Http1Writer<Stream> writer(*this, request);
  Http1Body<Stream> body(*this, parser, expectContinue, writer);
  request.attachBody(&body);
  currentCancel_ = request.sharedCancellation();
  if (!keepAlive) writer.closeAfterResponse();
  if (parser.is_done()) setReading(false);

  writeDeadline_ = Clock::now() + cfg.writeTimeout;
  handlerRunning_ = true;
  rearm();
  try {
    co_await shared_->handler(writer, request);
  } catch (...) {
    // The pipeline guards itself; this only keeps a stray failure from
    // taking the connection's thread with it.
    writer.abort();
  }
  if (writer.hijacked()) co_return false;
  co_await writer.complete();
  handlerRunning_ = false;
  currentCancel_.reset();

  if (!writer.reusable() || closing_ || closed_) co_return false;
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
      auto [ec, n] = co_await asio::async_write(conn_.stream(), asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kTuple);
      if (ec) co_return BodyRead{0, Error(ec.message())};
    }
  }
  conn_.setReading(true);
  for (;;) {
    auto& b = parser_.get().body();
    b.data = into.data();
    b.size = into.size();
    b.more = true;
    auto [ec, n] = co_await bhttp::async_read_some(conn_.stream(), conn_.buffer(), parser_, kTuple);
    std::size_t got = into.size() - parser_.get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      conn_.setReading(false);
      conn_.markFailed();
      std::string text = ec == bhttp::error::partial_message || ec == asio::error::eof ? "unexpected EOF" : ec.message();
      co_return BodyRead{0, Error(text)};
    }
    if (got > 0 || parser_.is_done()) {
      if (parser_.is_done()) conn_.setReading(false);
      co_return BodyRead{got, Error()};
    }
  }
}

template <class Stream>
Task<Error> Http1Writer<Stream>::sendRaw(const std::vector<asio::const_buffer>& buffers) {
  if (buffers.empty()) co_return Error();
  auto [ec, n] = co_await asio::async_write(conn_.stream(), buffers, kTuple);
  if (ec) {
    failed_ = true;
    conn_.markFailed();
    co_return Error(ec.message());
  }
  co_return Error();
}

template <class Stream>
void Http1Writer<Stream>::abort() {
  if (aborted_) return;
  aborted_ = true;
  conn_.shutdown();
}

template <class Stream>
Task<Error> Http1Writer<Stream>::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    co_return co_await ResponseWriter::sendFile(fd, offset, length);
  } else {
    if (status_ == 0) writeHeader(200);
    if (!bodyAllowed() || length == 0) co_return co_await ResponseWriter::sendFile(fd, offset, length);
    if (!headSent_) {
      if (declaredLength_ < 0 && !header_.has("Content-Length") && length <= kUnsentBodyLimit) {
        co_return co_await ResponseWriter::sendFile(fd, offset, length);
      }
      Error e = co_await sendBody({}, false);
      if (e) co_return e;
    }
    if (chunked_) co_return co_await ResponseWriter::sendFile(fd, offset, length);
    // The file's bytes go from the page cache to the socket without a copy.
    tcp::socket& socket = conn_.stream();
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
          failed_ = true;
          conn_.markFailed();
          co_return Error(ec.message());
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      failed_ = true;
      conn_.markFailed();
      co_return Error(sent == 0 ? "unexpected end of file" : std::strerror(errno));
    }
    co_return Error();
  }
}

template <class Stream>
class Http1Hijacked final : public HijackedConnection {
 public:
  explicit Http1Hijacked(std::shared_ptr<Http1Connection<Stream>> conn) : conn_(std::move(conn)) {}
  ~Http1Hijacked() override { close(); }

  Task<BodyRead> readSome(std::span<char> into) override {
    auto [ec, n] = co_await conn_->stream().async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    if (ec) {
      if (ec == asio::error::eof) co_return BodyRead{};
      co_return BodyRead{0, Error(ec.message())};
    }
    co_return BodyRead{n, Error()};
  }

  Task<Error> writeAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(conn_->stream(), asio::buffer(data), kTuple);
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

  void close() override { conn_->shutdown(); }

 private:
  std::shared_ptr<Http1Connection<Stream>> conn_;
};

template <class Stream>
Task<HijackResult> Http1Writer<Stream>::hijack() {
  if (headSent_ || hijacked_) co_return HijackResult{nullptr, Error("http: connection already answered")};
  hijacked_ = true;
  conn_.releaseToHijacker();
  auto hijacked = std::make_unique<Http1Hijacked<Stream>>(conn_.shared_from_this());
  auto data = conn_.buffer().data();
  hijacked->buffered.assign(static_cast<const char*>(data.data()), data.size());
  conn_.buffer().consume(data.size());
  co_return HijackResult{std::move(hijacked), Error()};
}

}  // namespace

std::string formatEndpoint(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

Task<void> serveHttp1Plain(tcp::socket socket, std::shared_ptr<const ListenerShared> shared) {
  beast::error_code ec;
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  std::string local = formatEndpoint(socket.local_endpoint(ec));
  socket.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<Http1Connection<tcp::socket>>(std::move(socket), std::move(shared), remote, local);
  co_await conn->run();
}

Task<void> serveHttp1Tls(asio::ssl::stream<tcp::socket> stream, std::shared_ptr<const ListenerShared> shared,
                         std::string remote, std::string local) {
  auto conn = std::make_shared<Http1Connection<asio::ssl::stream<tcp::socket>>>(std::move(stream), std::move(shared),
                                                                                 std::move(remote), std::move(local));
  co_await conn->run();
}

}  // namespace torvane::http::detail
