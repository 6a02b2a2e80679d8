// Private to the HTTP layer: the transport of a TLS connection the server
// accepted. OpenSSL reads and writes the socket itself, so a record goes
// from the kernel into OpenSSL's buffer and back out without the copies and
// the buffers (about 68 KB per connection) of a memory BIO pair; a buffer is
// held only while a record is in transit, so an idle connection holds none.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <openssl/ssl.h>

namespace torvane::http::detail {

// The OpenSSL side of a connection; it stays put while the socket object
// moves from the handshake to the protocol that serves the connection.
struct TlsCore;
struct TlsCoreDelete {
  void operator()(TlsCore* core) const;
};

// A server-side TLS stream with the operations the connections use, each
// completing like the socket's own: never inside the call that starts it.
// Errors read as those of a stream over a memory BIO pair did: the end of
// the stream without close_notify is stream_truncated, a close_notify eof.
class TlsSocket {
 public:
  using tcp = boost::asio::ip::tcp;
  using ErrorCode = boost::system::error_code;
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  TlsSocket(tcp::socket socket, boost::asio::ssl::context& context);
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle();

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<false>(Step::kHandshake, nullptr, 0, std::forward<Token>(token));
  }
  // Sends close_notify and waits for the client's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>(Step::kShutdown, nullptr, 0, std::forward<Token>(token));
  }
  // Waits until the client's next bytes can be read without waiting (or the
  // stream has ended or failed), so that a connection between reads holds
  // no buffer of its own.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start<false>(Step::kPeek, nullptr, 0, std::forward<Token>(token));
  }
  // Reads what has arrived without waiting: no bytes and no error when
  // nothing has.
  std::size_t read_ready(void* into, std::size_t size, ErrorCode& error);
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto first = firstBuffer<boost::asio::mutable_buffer>(buffers);
    return start<true>(Step::kRead, first.data(), first.size(), std::forward<Token>(token));
  }
  // Writes at most one record.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto first = firstBuffer<boost::asio::const_buffer>(buffers);
    return start<true>(Step::kWrite, const_cast<void*>(first.data()), first.size(), std::forward<Token>(token));
  }

 private:
  enum class Step : std::uint8_t { kHandshake, kPeek, kRead, kWrite, kShutdown };
  // What one call into OpenSSL came to.
  struct Attempt {
    enum class Next : std::uint8_t { kDone, kWaitRead, kWaitWrite } next;
    ErrorCode error;
    std::size_t bytes;
  };
  Attempt attempt(Step step, void* data, std::size_t size);

  template <bool kCounts, class Handler, class IoExecutor>
  class Operation;

  // Queues an operation on the socket's read or write side. The reactor
  // tries it at once (nothing may have been tried yet: OpenSSL can hold
  // bytes already read) and again each time the socket signals that side.
  // The descriptor is edge-triggered and already registered, so neither
  // the wait nor its end costs a system call of its own. The reactor tries
  // a side at once unless an operation there reported the socket drained;
  // none on this socket ever does.
  void submit(boost::asio::detail::reactor_op* op, bool writeSide, bool continuation);

  template <bool kCounts>
  struct Initiation {
    TlsSocket* owner;
    using executor_type = TlsSocket::executor_type;
    executor_type get_executor() const noexcept { return owner->get_executor(); }

    template <class Handler>
    void operator()(Handler&& handler, Step step, void* data, std::size_t size) const {
      using Decayed = std::decay_t<Handler>;
      using Op = Operation<kCounts, Decayed, executor_type>;
      bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
      typename Op::ptr p = {boost::asio::detail::addressof(handler), Op::ptr::allocate(handler), 0};
      p.p = new (p.v) Op(owner, step, data, size, handler, owner->get_executor());
      owner->submit(p.p, step == Step::kWrite, continuation);
      p.v = p.p = 0;
    }
  };

  template <bool kCounts, class Token>
  auto start(Step step, void* data, std::size_t size, Token&& token) {
    using Signature = std::conditional_t<kCounts, void(ErrorCode, std::size_t), void(ErrorCode)>;
    return boost::asio::async_initiate<Token, Signature>(Initiation<kCounts>{this}, token, step, data, size);
  }

  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer one(*it);
      if (one.size() != 0) return one;
    }
    return Buffer();
  }

  boost::asio::detail::reactor& reactor();

  tcp::socket socket_;
  std::unique_ptr<TlsCore, TlsCoreDelete> core_;
};

// One handshake, read, write or shutdown, made of calls into OpenSSL each
// time the socket is ready for what OpenSSL asked for last. Modelled on
// Asio's own socket operations (Boost 1.81), whose allocation and
// completion rules it keeps: the handler never runs inside the call that
// started the operation. Closing the socket ends it with operation_aborted.
template <bool kCounts, class Handler, class IoExecutor>
class TlsSocket::Operation final : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Operation);

  Operation(TlsSocket* owner, Step step, void* data, std::size_t size, Handler& handler, const IoExecutor& executor)
      : reactor_op(ErrorCode(), &Operation::perform, &Operation::complete),
        owner_(owner),
        data_(data),
        size_(size),
        step_(step),
        writeSide_(step == Step::kWrite),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

 private:
  static status perform(reactor_op* base) {
    auto* self = static_cast<Operation*>(base);
    Attempt attempt = self->owner_->attempt(self->step_, self->data_, self->size_);
    if (attempt.next == Attempt::Next::kDone) {
      self->ec_ = attempt.error;
      self->bytes_transferred_ = attempt.bytes;
      return done;
    }
    // OpenSSL needs the other side of the socket (a write that must read
    // first, or the reverse): the operation is queued there instead.
    self->switchSides_ = (attempt.next == Attempt::Next::kWaitWrite) != self->writeSide_;
    return self->switchSides_ ? done : not_done;
  }

  static void complete(void* owner, boost::asio::detail::operation* base, const ErrorCode&, std::size_t) {
    namespace ad = boost::asio::detail;
    auto* self = static_cast<Operation*>(base);
    ptr p = {ad::addressof(self->handler_), self, self};
    if (owner != nullptr && self->switchSides_ && !self->ec_) {
      self->switchSides_ = false;
      self->writeSide_ = !self->writeSide_;
      self->owner_->submit(self, self->writeSide_, true);
      p.v = p.p = 0;
      return;
    }
    ad::handler_work<Handler, IoExecutor> work(std::move(self->work_));
    if constexpr (kCounts) {
      ad::binder2<Handler, ErrorCode, std::size_t> bound(self->handler_, self->ec_, self->bytes_transferred_);
      p.h = ad::addressof(bound.handler_);
      p.reset();
      if (owner != nullptr) {
        ad::fenced_block b(ad::fenced_block::half);
        work.complete(bound, bound.handler_);
      }
    } else {
      ad::binder1<Handler, ErrorCode> bound(self->handler_, self->ec_);
      p.h = ad::addressof(bound.handler_);
      p.reset();
      if (owner != nullptr) {
        ad::fenced_block b(ad::fenced_block::half);
        work.complete(bound, bound.handler_);
      }
    }
  }

  TlsSocket* owner_;
  void* data_;
  std::size_t size_;
  Step step_;
  bool writeSide_;
  bool switchSides_ = false;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace torvane::http::detail
