// Feeds arbitrary bytes to the outgoing client as an upstream's answer: the
// status line, the header fields and the body's framing (length, chunks,
// read to the end) are read as they are for a real upstream, over loopback.
// The first byte picks the method ("H" for HEAD, anything else GET), so
// that answers to HEAD are read too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "http/http.hpp"

namespace {

using namespace torvane::http;

// A loopback listener that answers each connection with the current input
// once the request head has arrived, then closes.
class AnsweringUpstream {
 public:
  AnsweringUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  void setAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fuzz"; }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn, &c, 1, 0) == 1) head.push_back(c);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::send(conn, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(conn, SHUT_WR);
      while (::recv(conn, &c, 1, 0) == 1) {
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

HttpClient& fuzzClient() {
  static HttpClient client([] {
    ClientOptions options;
    options.maxIdlePerUpstream = 0;  // every input on a connection of its own
    return options;
  }());
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnsweringUpstream upstream;
  if (size == 0) return 0;
  upstream.setAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  ClientRequest request;
  const bool head = data[0] == 'H';
  request.method = head ? "HEAD" : "GET";
  request.url = upstream.url();
  request.timeout = std::chrono::seconds(10);
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, fuzzClient().fetch(std::move(request), 1 << 20), boost::asio::use_future);
  io.run();
  FetchResult result = future.get();
  if (result.error) return 0;
  // An answer read whole has a three-digit status and a body within the
  // limit; an answer to HEAD has none, unless it switched protocols and the
  // rest is the new protocol's stream.
  if (result.status < 100 || result.status > 999 || result.body.size() > (1u << 20)) std::abort();
  if (head && result.status != 101 && !result.body.empty()) std::abort();
  return 0;
}
