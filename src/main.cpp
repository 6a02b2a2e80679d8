// Torvane-web: the start-up sequence, nothing else.
#include <csignal>

#include "core/core.hpp"
#include "http/http.hpp"
#include "pipeline/pipeline.hpp"

int main() {
  using namespace torvane;
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  http::Engine engine(http::usableProcessors());

  logLine("[WEB] Torvane Standalone Web Server Starting...");
  loadConfig();
  startWebserver(engine);
}
