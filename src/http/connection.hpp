// Private to the HTTP layer: what the listener hands to the protocol code.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http/http.hpp"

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

// "ip:port" with IPv6 in brackets and IPv4-mapped addresses in IPv4 form.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Serves HTTP/1.1 on an accepted plain connection until it ends.
Task<void> serveHttp1Plain(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ListenerShared> shared);
// Serves HTTP/1.1 on a TLS connection whose handshake is done.
Task<void> serveHttp1Tls(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                         std::shared_ptr<const ListenerShared> shared, std::string remote, std::string local);
// Serves HTTP/2 on a TLS connection whose handshake chose "h2".
Task<void> serveHttp2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                      std::shared_ptr<const ListenerShared> shared, std::string remote, std::string local);

}  // namespace torvane::http::detail
