// Private to the HTTP layer: a read on a plain TCP socket that waits for the
// client's next bytes without a buffer and without a system call to start.
#pragma once

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <span>

#include "http/plain_socket.hpp"

namespace torvane::http::detail {

// What every ready read does, whoever owns it.
class ReadyReadBase : protected boost::asio::detail::reactor_op {
 public:
  ReadyReadBase(const ReadyReadBase&) = delete;
  ReadyReadBase& operator=(const ReadyReadBase&) = delete;

 protected:
  ReadyReadBase(perform_func_type perform, func_type complete);
  ~ReadyReadBase() = default;
  void startWait(PlainSocket& socket, boost::asio::detail::reactor& reactor);
  // Reads into room what the socket holds; not_done when it held nothing.
  status receive(int descriptor, std::span<char> room);
};

// One per connection, reused for each wait. Asio's own readiness wait
// re-registers the descriptor with epoll every time it starts, and a read
// started while nothing has arrived tries the socket first: either costs a
// system call per request on a keep-alive connection. This read takes part
// in Asio's reactor directly and tells it when a read left the socket empty,
// so that the next wait starts without touching the kernel until the socket
// signals new bytes (the descriptor is edge-triggered: new bytes always
// signal). Asio from Debian 12's Boost 1.81 is what it is written against.
//
// The owner derives from it (and befriends it), so that an idle connection
// keeps no pointer to its owner nor a table of virtual calls for it. Called
// on the socket's loop thread, the owner provides:
//   void hold();                     // one more holder of the owner's life
//   void letGo();                    // one fewer; the last one ends the owner
//   PlainSocket& stream();
//   std::span<char> roomForBytes();  // asked for only once bytes have arrived
//   void roomUnused();               // the socket had nothing after all
//   void bytesRead(const boost::system::error_code& ec, std::size_t n);
//     // n bytes are in the room; or the read failed (eof at the end of the
//     // stream, operation_aborted when the socket was closed)
template <class Owner>
class ReadyRead : private ReadyReadBase {
 protected:
  ReadyRead() : ReadyReadBase(&ReadyRead::perform, &ReadyRead::complete) {}
  ~ReadyRead() = default;

  // Waits until the socket has bytes, reads them into the owner's room and
  // reports; the owner is held until then. One wait at a time. The reactor
  // is the socket's loop's.
  void startReadyRead(PlainSocket& socket, boost::asio::detail::reactor& reactor) {
    owner(*this).hold();
    startWait(socket, reactor);
  }

 private:
  static ReadyRead& self(reactor_op* base) { return static_cast<ReadyRead&>(*static_cast<ReadyReadBase*>(base)); }
  static Owner& owner(ReadyRead& read) { return static_cast<Owner&>(read); }

  static status perform(reactor_op* base) {
    Owner& o = owner(self(base));
    status result = self(base).receive(o.stream().native_handle(), o.roomForBytes());
    if (result == not_done) o.roomUnused();
    return result;
  }

  // Runs when the read is done or the socket closed (scheduler set), or when
  // the loop is destroyed with the read still waiting (scheduler null): then
  // the owner is only let go.
  static void complete(void* scheduler, boost::asio::detail::scheduler_operation* base,
                       const boost::system::error_code&, std::size_t) {
    ReadyRead& read = self(static_cast<reactor_op*>(base));
    // Let go last, even when the report throws: it may end the object this
    // read lives in.
    struct LetGo {
      Owner& owner;
      ~LetGo() { owner.letGo(); }
    } letGo{owner(read)};
    if (scheduler != nullptr) letGo.owner.bytesRead(read.ec_, read.bytes_transferred_);
  }
};

}  // namespace torvane::http::detail
