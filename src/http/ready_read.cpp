#include "http/ready_read.hpp"

#include <boost/asio/error.hpp>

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

ReadyReadBase::ReadyReadBase(perform_func_type perform, func_type complete)
    : reactor_op(ErrorCode(), perform, complete) {}

void ReadyReadBase::startWait(PlainSocket& socket, asio::detail::reactor& reactor) {
  auto& implementation = SocketInternals::of(socket);
  // What the wait reports when it ends without a read: the socket closed.
  ec_ = asio::error::operation_aborted;
  bytes_transferred_ = 0;
  reactor.start_op(asio::detail::reactor::read_op, implementation.socket_, implementation.reactor_data_, this, false,
                   true);
}

ReadyReadBase::status ReadyReadBase::receive(int descriptor, std::span<char> room) {
  for (;;) {
    ssize_t n = ::recv(descriptor, room.data(), room.size(), MSG_DONTWAIT);
    if (n >= 0) {
      ec_ = n == 0 ? ErrorCode(asio::error::eof) : ErrorCode();
      bytes_transferred_ = static_cast<std::size_t>(n);
      // Fewer bytes than there was room for: the socket is empty now, and
      // bytes that arrive later signal afresh. Asio then starts the next
      // read on this socket without trying it first.
      return static_cast<std::size_t>(n) < room.size() ? done_and_exhausted : done;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
    ec_ = ErrorCode(errno, asio::error::get_system_category());
    return done;
  }
}

}  // namespace torvane::http::detail
