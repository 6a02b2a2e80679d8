// The two ends of the WebSocket benchmark, fast enough that the servers
// between them are what is measured:
//
//   websocket_load echo PORT
//       upstream on 127.0.0.1:PORT: answers a handshake with 101 and its
//       Sec-WebSocket-Accept, then sends back every byte it gets (frames are
//       not parsed: a proxy passes them through unread either way)
//   websocket_load load PORT HOST PATH CONNECTIONS SECONDS
//       CONNECTIONS clients through 127.0.0.1:PORT, each sending one small
//       masked text frame and waiting for it to come back, again and again;
//       prints "round_trips N seconds S"
//   websocket_load hold PORT HOST PATH COUNT
//       opens COUNT WebSockets, prints "held COUNT" and keeps them idle until
//       its standard input ends
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string acceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string fieldValue(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

asio::awaitable<void> echoOne(tcp::socket socket) {
  std::string buffered;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffered), "\r\n\r\n", kTuple);
  if (ec) co_return;
  std::string head = buffered.substr(0, n);
  buffered.erase(0, n);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptKey(fieldValue(head, "sec-websocket-key")) + "\r\n\r\n" +
                       buffered;
  if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(answer), kTuple); wec) co_return;
  char data[16384];
  for (;;) {
    auto [rec, got] = co_await socket.async_read_some(asio::buffer(data), kTuple);
    if (rec) co_return;
    if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(data, got), kTuple); wec) co_return;
  }
}

asio::awaitable<void> echoServer(unsigned short port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::cout << "ready" << std::endl;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(executor, echoOne(std::move(socket)), asio::detached);
  }
}

struct Target {
  unsigned short port;
  std::string host;
  std::string path;
};

// Opens a WebSocket; false when the server did not switch.
asio::awaitable<bool> open(tcp::socket& socket, const Target& t) {
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.port), kTuple);
  if (cec) co_return false;
  socket.set_option(tcp::no_delay(true));
  std::string handshake = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(handshake), kTuple); wec) co_return false;
  std::string head;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kTuple);
  co_return !rec && head.starts_with("HTTP/1.1 101") && head.size() == n;
}

struct Tally {
  long roundTrips = 0;
  int failed = 0;
};

asio::awaitable<void> pingPong(Target t, Clock::time_point until, Tally& tally) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (!co_await open(socket, t)) {
    ++tally.failed;
    co_return;
  }
  // A masked 32-byte text frame, as a browser sends it.
  std::string frame = "\x81\xa0" "abcd";
  for (int i = 0; i < 32; ++i) frame += static_cast<char>('x' ^ "abcd"[i % 4]);
  std::string back(frame.size(), '\0');
  while (Clock::now() < until) {
    if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(frame), kTuple); wec) break;
    if (auto [rec, r] = co_await asio::async_read(socket, asio::buffer(back), kTuple); rec) break;
    ++tally.roundTrips;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> holdOne(Target t, std::vector<tcp::socket>& held, int& failed) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await open(socket, t)) {
    held.push_back(std::move(socket));
  } else {
    ++failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  asio::io_context loop(1);
  if (mode == "echo" && argc == 3) {
    asio::co_spawn(loop, echoServer(static_cast<unsigned short>(std::stoi(argv[2]))), asio::detached);
    loop.run();
    return 0;
  }
  if ((mode == "load" && argc == 7) || (mode == "hold" && argc == 6)) {
    Target t{static_cast<unsigned short>(std::stoi(argv[2])), argv[3], argv[4]};
    int count = std::stoi(argv[5]);
    if (mode == "load") {
      double seconds = std::stod(argv[6]);
      Tally tally;
      auto start = Clock::now();
      auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      for (int i = 0; i < count; ++i) asio::co_spawn(loop, pingPong(t, until, tally), asio::detached);
      loop.run();
      double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("round_trips %ld seconds %.3f failed %d\n", tally.roundTrips, took, tally.failed);
      return tally.failed == 0 ? 0 : 1;
    }
    std::vector<tcp::socket> held;
    int failed = 0;
    // In batches, so that the server's accept queue never overflows.
    for (int done = 0; done < count; done += 100) {
      for (int i = done; i < std::min(count, done + 100); ++i) asio::co_spawn(loop, holdOne(t, held, failed), asio::detached);
      loop.restart();
      loop.run();
    }
    std::printf("held %zu failed %d\n", held.size(), failed);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return failed == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: websocket_load echo PORT | load PORT HOST PATH CONNECTIONS SECONDS | hold PORT HOST PATH COUNT\n");
  return 2;
}
