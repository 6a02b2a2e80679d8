// Real servers of the HTTP layer on loopback ports, for the tests of the
// outgoing client and the proxies, and a way to run a coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "http/http.hpp"

namespace torvane::testsupport {

// A TCP socket bound to a loopback port the kernel has just handed out (not
// listening yet); the port is stored in `port`.
inline int boundLoopbackSocket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A port the kernel has just handed out, so that test processes running side
// by side never pick the same one.
inline std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(boundLoopbackSocket(port));
  return port;
}

// Runs a coroutine on a loop of its own to its end.
template <class T>
T runOn(boost::asio::io_context& loop, http::Task<T> task) {
  auto future = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
  loop.restart();
  loop.run();
  return future.get();
}

// The HTTP layer's own server on a loopback port, on a thread of its own.
class LocalServer {
 public:
  explicit LocalServer(http::Handler handler, http::ListenerConfig config = {}) {
    config.name = ":test";
    config.loopbackOnly = true;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      config.port = freePort();
      if (!http::listen(engine_, config, handler, [](Error) {})) port_ = config.port;
    }
    thread_ = std::thread([this] { engine_.run(); });
  }
  ~LocalServer() {
    engine_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string url(std::string_view path = "", std::string_view scheme = "http",
                  std::string_view host = "127.0.0.1") const {
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  http::Engine engine_{1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace torvane::testsupport
