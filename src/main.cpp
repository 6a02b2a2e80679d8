// Torvane-web: the start-up sequence, nothing else.
#include <boost/asio/io_context.hpp>

#include <csignal>

#include "activity/activity.hpp"
#include "blocker/blocker.hpp"
#include "certs/certs.hpp"
#include "core/core.hpp"
#include "http/http.hpp"
#include "pipeline/pipeline.hpp"
#include "rewrite/rewrite.hpp"
#include "store/store.hpp"

int main() {
  using namespace torvane;
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  http::Engine engine(http::usableProcessors());
  rewrite::initHtaccessWatcherOrExit(engine.loop(0).get_executor());

  logLine("[WEB] Torvane Standalone Web Server Starting...");
  loadConfig();
  initACME(engine);  // the hourly sweep of the challenge answers
  store::initDatabases();
  blocker::initIpBlocker();
  startInternalManagement(engine);  // 127.0.0.1:4030
  activity::startActivityLogWorker(engine.loop(0));
  store::loadWebConfig();
  startWebserver(engine);
}
