// HTTP/2 on a TLS connection: one coroutine reads and feeds the session,
// one writes what the session hands out, one watches the time-outs. All
// three and every stream's handler run on the connection's thread.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>

#include "http/connection.hpp"
#include "http/http2_session.hpp"

namespace torvane::http {

namespace detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = TlsSocket;
using Clock = Http2Session::Clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = Clock::time_point::max();

constexpr std::size_t kReadChunk = 16 * 1024;
// Frames are gathered up to about this much before one write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// After the last GOAWAY, what the client still sends is read and dropped
// for this long, so that closing does not turn into a reset that destroys
// the GOAWAY before the client has read it.
constexpr std::chrono::milliseconds kLingerTime{500};

class Http2Connection : public std::enable_shared_from_this<Http2Connection>, public Drainable {
 public:
  Http2Connection(TlsStream stream, std::shared_ptr<Http2Session> session, std::chrono::seconds writeTimeout)
      : stream_(std::move(stream)),
        session_(std::move(session)),
        writeTimeout_(writeTimeout),
        wakeWriter_(stream_.get_executor()),
        watchdog_(stream_.get_executor()) {}
  // Handlers may outlive the connection; the session must not call back into it.
  ~Http2Connection() {
    if (registered_) LoopConnections::of(stream_.get_executor()).remove(this);
    session_->connectionLost();
  }

  void drain() override { session_->drain(); }

  Task<void> run() {
    auto self = shared_from_this();
    session_->onOutput([this] {
      if (writerIdle_) {
        writerIdle_ = false;
        wakeWriter_.cancel();
      }
    });
    session_->onDeadline([this](Clock::time_point when) {
      if (when < armed_) watchdog_.cancel();
    });
    registered_ = true;
    LoopConnections::of(stream_.get_executor()).add(this);
    spawnLogged(stream_.get_executor(), writeLoop(self));
    spawnLogged(stream_.get_executor(), watch(self));
    co_await readLoop();
  }

 private:
  // Bytes are read only once they have arrived, into the loop's buffer,
  // and the session takes them in before anything else runs on the loop:
  // a connection waiting for its client holds no read buffer.
  Task<void> readLoop() {
    thread_local std::array<char, kReadChunk> room;
    while (!closed_) {
      auto [ec] = co_await stream_.async_wait_readable(kTuple);
      std::size_t n = 0;
      if (!ec) n = stream_.read_ready(room.data(), room.size(), ec);
      if (ec) {
        // The client is gone (or the socket was closed here): nothing more
        // can be said to it.
        close();
        co_return;
      }
      if (n == 0 || lingering_ || failed_) continue;
      if (Error e = session_->receive(std::span<const char>(room.data(), n))) failed_ = true;
    }
  }

  static Task<void> writeLoop(std::shared_ptr<Http2Connection> self) {
    std::string out;
    while (!self->closed_) {
      out.clear();
      if (Error e = self->session_->takeOutput(out, kWriteBatch)) {
        self->close();
        break;
      }
      if (out.empty()) {
        if (self->session_->finished()) {
          self->linger();
          break;
        }
        self->writerIdle_ = true;
        self->wakeWriter_.expires_at(kNever);
        co_await self->wakeWriter_.async_wait(kTuple);
        self->writerIdle_ = false;
        continue;
      }
      self->writeDeadline_ = Clock::now() + self->writeTimeout_;
      if (self->writeDeadline_ < self->armed_) self->watchdog_.cancel();
      auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(out), kTuple);
      self->writeDeadline_ = kNever;
      if (ec) {
        self->close();
        break;
      }
      if (out.capacity() > 4 * kWriteBatch) out = std::string();
    }
  }

  // The session has nothing more to say: the sending side is shut and what
  // still arrives is dropped for a moment before the socket closes.
  void linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    lingerDeadline_ = Clock::now() + kLingerTime;
    watchdog_.cancel();
  }

  static Task<void> watch(std::shared_ptr<Http2Connection> self) {
    while (!self->closed_) {
      Clock::time_point deadline = self->nextDeadline();
      self->armed_ = deadline;
      self->watchdog_.expires_at(deadline);
      co_await self->watchdog_.async_wait(kTuple);
      self->armed_ = kNever;
      if (self->closed_) break;
      Clock::time_point now = Clock::now();
      if (now >= self->writeDeadline_ || now >= self->lingerDeadline_) {
        // A client that does not read what is written, or the end of the
        // linger time.
        self->close();
        break;
      }
      self->session_->enforceDeadlines(now);
    }
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point d = std::min(writeDeadline_, lingerDeadline_);
    if (!lingering_) d = std::min(d, session_->nextDeadline());
    return d;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.next_layer().close(ignored);
    wakeWriter_.cancel();
    watchdog_.cancel();
    session_->connectionLost();
  }

  TlsStream stream_;
  std::shared_ptr<Http2Session> session_;
  const std::chrono::seconds writeTimeout_;
  asio::steady_timer wakeWriter_;
  asio::steady_timer watchdog_;
  Clock::time_point armed_ = kNever;
  Clock::time_point writeDeadline_ = kNever;
  Clock::time_point lingerDeadline_ = kNever;
  bool writerIdle_ = false;
  bool closed_ = false;
  bool lingering_ = false;
  bool failed_ = false;
  bool registered_ = false;
};

}  // namespace

Task<void> serveHttp2(TlsStream stream, std::shared_ptr<const ListenerShared> shared, std::string remote,
                      std::string local) {
  Error error;
  std::chrono::seconds writeTimeout = shared->config.writeTimeout;
  auto session = Http2Session::create(stream.get_executor(), std::move(shared), std::move(remote), std::move(local), error);
  if (!session) {
    logf("http2: cannot start a session: %v", error);
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    co_return;
  }
  auto conn = std::make_shared<Http2Connection>(std::move(stream), std::move(session), writeTimeout);
  co_await conn->run();
}

}  // namespace detail

Error enableHttp2(ListenerConfig& config) {
  if (!config.tls) return Error("HTTP/2 needs TLS");
  if (Error e = detail::http2Available()) return e;
  config.offerHttp2 = true;
  return Error();
}

}  // namespace torvane::http
