// Feeds arbitrary bytes as a client's side of an HTTP/1.1 connection: the
// head parser, the checks on the head, body framing and the answer writer
// all run as they do for a real socket, over a socket pair.
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/connection.hpp"

namespace {


using namespace torvane::http;
namespace detail = torvane::http::detail;
using torvane::Error;

// Reads the body under a limit and answers with what it saw, so that request
// fields reach the header writer and the body reader reaches every state.
Task<void> echoHandler(ResponseWriter& w, Request& r) {
  r.limitBody(2048);
  std::string body;
  char buf[512];
  for (;;) {
    BodyRead got = co_await r.readBody(buf);
    if (got.error || got.bytes == 0) break;
    body.append(buf, got.bytes);
  }
  w.header().set("X-Echo", r.header.get("X-Echo"));
  w.header().set("X-Path", r.path);
  if (r.rawQuery == "big") {
    co_await w.write(std::string(20000, 'b'));
  } else if (r.rawQuery == "204") {
    w.writeHeader(204);
  }
  std::string answer = r.method + " " + r.host + " " + body;
  co_await w.write(answer);
}

std::shared_ptr<const detail::ListenerShared> listenerShared() {
  static auto shared = [] {
    auto s = std::make_shared<detail::ListenerShared>();
    s->config.name = ":fuzz";
    s->config.readTimeout = std::chrono::seconds(2);
    s->config.writeTimeout = std::chrono::seconds(2);
    s->config.idleTimeout = std::chrono::seconds(2);
    s->config.headerLimit = 8192;
    s->handler = echoHandler;
    return s;
  }();
  return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int bufferSize = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);

  boost::asio::io_context io;
  detail::PlainSocket server(io);
  server.assign(boost::asio::ip::tcp::v4(), fds[0]);
  detail::serveHttp1Plain(std::move(server),
                          std::make_shared<detail::DeadlineSweeper>(io.get_executor(), listenerShared()));

  // The client sends everything, then closes its sending side; the server
  // must end the connection by itself.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  std::string answer;
  char buf[65536];
  while (sent < size) {
    ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    io.poll();
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    if (io.stopped()) break;
  }
  ::shutdown(fds[1], SHUT_WR);
  while (!io.stopped()) {
    io.run_for(std::chrono::milliseconds(5));
    ssize_t n;
    while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);

  // Whatever came back is a sequence of answers, never stray bytes first.
  if (!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
  return 0;
}
