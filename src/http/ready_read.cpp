#include "http/ready_read.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace torvane::http::detail {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// Reaches the reactor's view of a socket, which Asio keeps in a protected
// member of the socket.
struct SocketInternals : PlainSocket {
  static auto& of(PlainSocket& socket) { return (socket.*&SocketInternals::impl_).get_implementation(); }
};

}  // namespace

ReadyRead::ReadyRead(ReadyReadOwner& owner)
    : reactor_op(ErrorCode(), &ReadyRead::perform, &ReadyRead::complete), owner_(owner) {}

void ReadyRead::start(PlainSocket& socket, std::shared_ptr<void> keepAlive) {
  auto& implementation = SocketInternals::of(socket);
  if (reactor_ == nullptr) {
    reactor_ = &asio::use_service<asio::detail::reactor>(asio::query(socket.get_executor(), asio::execution::context));
  }
  descriptor_ = implementation.socket_;
  keepAlive_ = std::move(keepAlive);
  // What the wait reports when it ends without a read: the socket closed.
  ec_ = asio::error::operation_aborted;
  bytes_transferred_ = 0;
  reactor_->start_op(asio::detail::reactor::read_op, implementation.socket_, implementation.reactor_data_, this,
                     false, true);
}

ReadyRead::status ReadyRead::perform(reactor_op* base) {
  auto* self = static_cast<ReadyRead*>(base);
  std::span<char> room = self->owner_.roomForBytes();
  for (;;) {
    ssize_t n = ::recv(self->descriptor_, room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) {
      self->ec_ = n == 0 ? ErrorCode(asio::error::eof) : ErrorCode();
      self->bytes_transferred_ = static_cast<std::size_t>(n);
      // Fewer bytes than there was room for: the socket is empty now, and
      // bytes that arrive later signal afresh. Asio then starts the next
      // read on this socket without trying it first.
      return static_cast<std::size_t>(n) < room.size() ? done_and_exhausted : done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      self->owner_.roomUnused();
      return not_done;
    }
    self->ec_ = ErrorCode(errno, asio::error::get_system_category());
    return done;
  }
}

// Runs when the read is done or the socket closed (owner set), or when the
// loop is destroyed with the read still waiting (owner null): then only the
// connection is let go.
void ReadyRead::complete(void* owner, asio::detail::scheduler_operation* base, const ErrorCode&, std::size_t) {
  auto* self = static_cast<ReadyRead*>(static_cast<reactor_op*>(base));
  // Released last: it may hold the object this read lives in.
  std::shared_ptr<void> keepAlive = std::move(self->keepAlive_);
  if (owner != nullptr) self->owner_.bytesRead(self->ec_, self->bytes_transferred_);
}

}  // namespace torvane::http::detail
