// A bench tool, not the product: the HTTP layer alone answering 1 KiB from
// memory, with one access-log line per request through the real logger, so
// that bench/http_layer.sh can set it beside nginx serving the same file.
// Usage: http_layer_bench PORT
#include <csignal>
#include <cstdlib>
#include <string>

#include "core/core.hpp"
#include "http/http.hpp"

namespace {

using namespace torvane;

http::Task<void> answerFromMemory(http::ResponseWriter& w, http::Request& r) {
  static const std::string body(1024, 'x');
  static const std::string lastModified = http::formatHttpDate(1700000000);
  http::Header& h = w.header();
  h.set("Server", kServerName);
  h.set("Content-Type", "application/octet-stream");
  h.set("Last-Modified", lastModified);
  h.set("Accept-Ranges", "bytes");
  co_await w.write(body);
  // The combined format without the time stamp the logger puts in front.
  logLine(format("%s - - \"%s %s %s\" %d %d \"%s\" \"%s\"", r.remoteAddr, r.method, r.requestUri, r.proto, w.status(),
                 body.size(), r.header.get("Referer"), r.header.get("User-Agent")));
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    logLine("usage: http_layer_bench PORT");
    flushLog();
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  http::Engine engine(1);
  http::ListenerConfig config;
  config.name = ":" + std::to_string(port);
  config.port = static_cast<std::uint16_t>(port);
  if (Error e = http::listen(engine, config, answerFromMemory, [](Error e) { logFatal(e.message()); })) {
    logFatal(e.message());
  }
  engine.run();
}
