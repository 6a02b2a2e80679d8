// Private to the HTTP layer: a read on a plain TCP socket that waits for the
// client's next bytes without a buffer and without a system call to start.
#pragma once

#include <boost/asio/detail/reactor_op.hpp>

#include <memory>
#include <span>

#include "http/plain_socket.hpp"

namespace torvane::http::detail {

// The side a ReadyRead reads for. Called on the socket's loop thread.
class ReadyReadOwner {
 public:
  // Room for bytes that have arrived; asked for only once there are some.
  virtual std::span<char> roomForBytes() = 0;
  // The room was asked for, but the socket had nothing after all.
  virtual void roomUnused() = 0;
  // n bytes are in the room; or the read failed (eof at the end of the
  // stream, operation_aborted when the socket was closed).
  virtual void bytesRead(const boost::system::error_code& ec, std::size_t n) = 0;

 protected:
  ~ReadyReadOwner() = default;
};

// One per connection, reused for each wait. Asio's own readiness wait
// re-registers the descriptor with epoll every time it starts, and a read
// started while nothing has arrived tries the socket first: either costs a
// system call per request on a keep-alive connection. This read takes part
// in Asio's reactor directly and tells it when a read left the socket empty,
// so that the next wait starts without touching the kernel until the socket
// signals new bytes (the descriptor is edge-triggered: new bytes always
// signal). Asio from Debian 12's Boost 1.81 is what it is written against.
class ReadyRead final : private boost::asio::detail::reactor_op {
 public:
  explicit ReadyRead(ReadyReadOwner& owner);
  ReadyRead(const ReadyRead&) = delete;
  ReadyRead& operator=(const ReadyRead&) = delete;

  // Waits until the socket has bytes, reads them into the owner's room and
  // reports; keepAlive is held until then. One wait at a time.
  void start(PlainSocket& socket, std::shared_ptr<void> keepAlive);

 private:
  static status perform(reactor_op* base);
  static void complete(void* owner, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code& ignored, std::size_t ignoredBytes);

  ReadyReadOwner& owner_;
  boost::asio::detail::reactor* reactor_ = nullptr;  // the socket's, looked up at the first start
  int descriptor_ = -1;
  std::shared_ptr<void> keepAlive_;
};

}  // namespace torvane::http::detail
