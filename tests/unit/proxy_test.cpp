// The reverse proxy between two real servers of the HTTP layer: a front one
// whose handler proxies, and an upstream that reports what reached it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "proxy/proxy.hpp"

namespace torvane::proxy {
namespace {

namespace asio = boost::asio;
using http::Handler;
using http::Request;
using http::ResponseWriter;
using http::Task;

// A port the kernel has just handed out, so that test processes running side
// by side never pick the same one.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class T>
T runOn(asio::io_context& loop, Task<T> task) {
  auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
  loop.restart();
  loop.run();
  return future.get();
}

class Server {
 public:
  explicit Server(Handler handler) {
    http::ListenerConfig config;
    config.name = ":test";
    config.loopbackOnly = true;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      config.port = freePort();
      if (!http::listen(engine_, config, handler, [](Error) {})) port_ = config.port;
    }
    thread_ = std::thread([this] { engine_.run(); });
  }
  ~Server() {
    engine_.stop();
    thread_.join();
  }
  std::string url(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  http::Engine engine_{1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Answers with every field that reached it, one "Key: value" line each.
Task<void> reportFields(ResponseWriter& w, Request& r) {
  std::string text = r.method + " " + r.requestUri + "\nHost: " + r.host + "\n";
  for (const auto& f : r.header.fields()) text += f.key + ": " + f.value + "\n";
  w.header().set("Server", "upstream");
  w.header().set("Keep-Alive", "timeout=5");
  co_await w.write(text);
}

Handler proxyTo(std::string target, std::function<void(Outgoing&)> extra = {}) {
  return [target, extra](ResponseWriter& w, Request& r) -> Task<void> {
    Director single = singleHostDirector(target);
    co_await reverseProxy(w, r, [&](Outgoing& out) {
      single(out);
      if (extra) extra(out);
    });
  };
}

TEST(ReverseProxy, ClientNamedHopByHopFieldsCannotStrikeTheDirectorsFields) {
  Server upstream(reportFields);
  Server front(proxyTo(upstream.url(), [](Outgoing& out) { out.header.set("X-Real-Ip", "10.9.8.7"); }));
  http::HttpClient client;
  asio::io_context loop;
  http::ClientRequest request;
  request.url = front.url("/p%20q?a=1");
  request.header.set("Host", "site.example");
  request.header.set("Connection", "X-Real-IP, X-Secret");
  request.header.set("X-Secret", "s");
  request.header.set("Keep-Alive", "300");
  request.header.set("Proxy-Authorization", "Basic eA==");
  request.header.set("X-Forwarded-For", "1.2.3.4");
  http::FetchResult answer = runOn(loop, client.fetch(request));
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.status, 200);
  EXPECT_THAT(answer.body, ::testing::StartsWith("GET /p%20q?a=1\nHost: site.example\n"));
  EXPECT_THAT(answer.body, ::testing::HasSubstr("X-Real-Ip: 10.9.8.7\n"));
  EXPECT_THAT(answer.body, ::testing::HasSubstr("X-Forwarded-For: 1.2.3.4, 127.0.0.1\n"));
  for (std::string gone : {"X-Secret", "Keep-Alive", "Proxy-Authorization", "Connection: X"}) {
    EXPECT_THAT(answer.body, ::testing::Not(::testing::HasSubstr(gone))) << gone;
  }
  EXPECT_THAT(answer.header.values("Server"), ::testing::Contains("upstream"));
  EXPECT_FALSE(answer.header.has("Keep-Alive"));
}

TEST(ReverseProxy, FailuresGive502WithAnEmptyBodyOrAnAbortedAnswer) {
  Server brokenBody([](ResponseWriter& w, Request&) -> Task<void> {
    // No declared length: only the missing last chunk tells that it broke off.
    co_await w.write(std::string(50000, 'x'));
    co_await w.flush();
    w.abort();
  });
  struct Case {
    std::string target;
    bool headArrives;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:1", false},
      {"ws://127.0.0.1:1", false},
      {brokenBody.url(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Server front(proxyTo(c.target));
    http::HttpClient client;
    asio::io_context loop;
    http::ClientRequest request;
    request.url = front.url("/");
    http::FetchResult answer = runOn(loop, client.fetch(request));
    if (c.headArrives) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.error) << "a cut body passed for a whole one";
    } else {
      ASSERT_FALSE(answer.error) << answer.error.message();
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.body, "");
    }
  }
}

}  // namespace
}  // namespace torvane::proxy
