// Feeds arbitrary bytes to an HTTP/2 server session as a client would send
// them, runs the handlers they start, and takes what the session answers.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string_view>

#include "http/http2_session.hpp"

namespace {

namespace asio = boost::asio;
using torvane::Error;
using namespace torvane::http;
namespace detail = torvane::http::detail;

// Reads the body and writes it back with a little about the request.
Task<void> echo(ResponseWriter& w, Request& r) {
  if (r.path == "/limit") r.limitBody(16);
  w.header().set("X-Path", r.path);
  w.header().set("X-Host", r.host);
  if (r.path == "/flush") co_await w.flush();
  char buf[4096];
  std::size_t total = 0;
  while (total < (1 << 20)) {
    BodyRead got = co_await r.readBody(buf);
    if (got.error || got.bytes == 0) break;
    total += got.bytes;
    if (co_await w.write(std::string_view(buf, got.bytes))) break;
  }
  if (r.path == "/abort") w.abort();
}

std::shared_ptr<const detail::ListenerShared> listener() {
  static const auto shared = [] {
    auto s = std::make_shared<detail::ListenerShared>();
    s->config.name = "fuzz";
    s->config.tls = true;
    s->handler = echo;
    return s;
  }();
  return shared;
}

void drain(asio::io_context& io, detail::Http2Session& session) {
  std::string out;
  for (int round = 0; round < 64; ++round) {
    std::size_t ran = io.poll();
    out.clear();
    if (session.takeOutput(out, 1 << 20)) break;
    if (ran == 0 && out.empty()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: whether the client preface is put in front (most inputs
  // would stop there otherwise) and how the rest is cut into reads.
  const bool withPreface = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1) * 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  Error error;
  auto session = detail::Http2Session::create(io.get_executor(), listener(), "192.0.2.1:4000", "192.0.2.2:443", error);
  if (!session) __builtin_trap();
  if (withPreface) {
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    session->receive(preface);
  }
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    if (session->receive(chunk)) break;
    drain(io, *session);
  }
  drain(io, *session);
  session->enforceDeadlines(detail::Http2Session::Clock::now() + std::chrono::hours(1));
  drain(io, *session);
  session->connectionLost();
  while (io.poll() > 0) {
  }
  return 0;
}
