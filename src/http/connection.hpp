// Private to the HTTP layer: what the listener hands to the protocol code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "http/http.hpp"
#include "http/plain_socket.hpp"
#include "http/tls_socket.hpp"

namespace torvane::http::detail {

struct ListenerShared {
  ListenerConfig config;
  Handler handler;
};

// Logs a failure that escaped a coroutine.
void logEscapedFailure(std::exception_ptr failure);

// Starts a coroutine that nobody awaits. A failure escaping it is logged;
// it never reaches the event loop, which would rethrow it and stop.
template <class Executor>
void spawnGuarded(const Executor& executor, Task<void> task) {
  boost::asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (failure) logEscapedFailure(failure);
  });
}

// An endpoint as a connection keeps it for its whole life: the address in
// binary, an IPv4-mapped one as IPv4. Its text is formed when a request or a
// log line needs it, so an idle connection carries no strings.
class CompactEndpoint {
 public:
  CompactEndpoint() = default;
  explicit CompactEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
  // "ip:port", IPv6 in brackets.
  std::string text() const;
  // The same text, into a string that keeps its room from request to request.
  void assignText(std::string& out) const;

 private:
  std::array<unsigned char, 16> bytes_{};  // IPv4 in the first four
  std::uint32_t scope_ = 0;                 // IPv6 zone of a link-local address
  std::uint16_t port_ = 0;
  bool v6_ = false;
  char* writeV4(char* out) const;
};

class LoopConnections;

// A connection that can be asked to finish what it serves and then close.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // Called once on the connection's loop when the server begins to drain:
  // the request in progress is answered, nothing new is taken on.
  virtual void drain() = 0;

 private:
  // The loop's list of its connections runs through them, so that listing
  // one allocates nothing.
  friend class LoopConnections;
  Drainable* prev_ = nullptr;  // null for the first connection and for one not listed
  Drainable* next_ = nullptr;
};

// A connection with a deadline, listed in its loop's sweeper. It is a
// Drainable too, so that a connection that is both (an HTTP/1.1 one) keeps
// one table of virtual calls rather than two.
class Deadlined : public Drainable {
 public:
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  virtual void expire() = 0;

 private:
  friend class DeadlineSweeper;
  Deadlined* prev_ = nullptr;  // null for the sweeper's first item and for an item not listed
  Deadlined* next_ = nullptr;
};

// One per listener and loop: a single timer ends the connections whose
// deadline has passed, instead of a timer per connection that every request
// would have to re-arm and every idle connection would have to keep.
// Deadlines are met within one sweep interval.
class DeadlineSweeper : public std::enable_shared_from_this<DeadlineSweeper> {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};
  DeadlineSweeper(const boost::asio::any_io_executor& executor, std::shared_ptr<const ListenerShared> listener);
  void add(Deadlined* item);
  void remove(Deadlined* item);
  // The listener's settings and the same loop's connections, kept here so
  // that a connection, which holds its sweeper anyway, needs no second and
  // third reference.
  const ListenerShared& listener() const { return *listener_; }
  LoopConnections& loopConnections() const { return loopConnections_; }

 private:
  void arm();
  void sweep();
  bool listed(const Deadlined* item) const { return item->prev_ != nullptr || head_ == item; }
  boost::asio::steady_timer timer_;
  std::shared_ptr<const ListenerShared> listener_;
  LoopConnections& loopConnections_;
  Deadlined* head_ = nullptr;
  bool armed_ = false;
};

// What one event loop serves: its listeners and its live connections. One
// per loop (an Asio service of the loop's context), touched only from the
// loop's own thread, so it needs no lock.
class LoopConnections : public boost::asio::execution_context::service {
 public:
  using key_type = LoopConnections;
  static inline boost::asio::execution_context::id id;
  explicit LoopConnections(boost::asio::execution_context& context)
      : service(context), reactor_(boost::asio::use_service<boost::asio::detail::reactor>(context)) {}
  static LoopConnections& of(const boost::asio::any_io_executor& executor);
  // The loop's epoll reactor, which a ready read (http/ready_read.hpp) joins.
  boost::asio::detail::reactor& reactor() const { return reactor_; }

  // A listener of this loop: the callback takes what is already queued, then
  // closes the acceptor.
  void addListener(std::function<void()> closeListener) { listeners_.push_back(std::move(closeListener)); }
  void add(Drainable* connection);
  void remove(Drainable* connection);
  bool draining() const { return draining_; }
  // Closes the listeners and asks every connection to drain; `onEmpty` runs
  // once no connection is left (at once when there is none).
  void beginDrain(std::function<void()> onEmpty);

 private:
  void shutdown() override {}
  void checkEmpty();
  bool listed(const Drainable* connection) const { return connection->prev_ != nullptr || head_ == connection; }
  boost::asio::detail::reactor& reactor_;
  std::vector<std::function<void()>> listeners_;
  Drainable* head_ = nullptr;
  std::function<void()> onEmpty_;
  bool draining_ = false;
};

// Serves HTTP/1.1 on an accepted plain connection until it ends.
void serveHttp1Plain(PlainSocket socket, std::shared_ptr<DeadlineSweeper> sweeper);
// Serves HTTP/1.1 on a TLS connection whose handshake is done.
void serveHttp1Tls(TlsSocket stream, std::shared_ptr<DeadlineSweeper> sweeper, CompactEndpoint remote,
                   CompactEndpoint local);
// Serves HTTP/2 on a TLS connection whose handshake chose "h2".
Task<void> serveHttp2(TlsSocket stream,
                      std::shared_ptr<const ListenerShared> shared, std::string remote, std::string local);

}  // namespace torvane::http::detail
