// The two public listeners and their settings, and how serving ends.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <unistd.h>

#include "certs/certs.hpp"
#include "pipeline/pipeline.hpp"

namespace torvane {

namespace {

http::ListenerConfig plainListener() {
  http::ListenerConfig c;
  c.name = ":80";
  c.port = 80;
  c.readTimeout = std::chrono::seconds(15);
  c.writeTimeout = std::chrono::seconds(30);
  c.idleTimeout = std::chrono::seconds(60);
  c.headerLimit = 1 << 20;
  return c;
}

http::ListenerConfig tlsListener() {
  http::ListenerConfig c;
  c.name = ":443";
  c.port = 443;
  c.readTimeout = std::chrono::seconds(15);
  c.writeTimeout = std::chrono::seconds(60);
  c.idleTimeout = std::chrono::seconds(120);
  c.headerLimit = 1 << 20;
  c.tls = true;
  c.selectCertificate = [](ssl_st* ssl, const char* serverName) {
    return certificateStore().selectForHandshake(ssl, serverName);
  };
  return c;
}

void failOn443(const Error& e) { logFatal(format("[WEB] Port 443 error: %v (Maybe run as root?)", e)); }

// How long requests in flight may still run once the server is asked to stop.
constexpr std::chrono::seconds kDrainGrace{30};

// SIGTERM: stop accepting, finish what is in flight, exit 0. SIGHUP: start a
// successor on the same ports, which then sends this process SIGTERM, so
// that a reload or an upgrade refuses no connection.
void handleSignals(boost::asio::signal_set& signals, http::Engine& engine) {
  signals.async_wait([&signals, &engine](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (signo == SIGTERM) {
      logf("[WEB] Shutting down: finishing the requests in flight (up to %d s)", kDrainGrace.count());
      notifyServiceManager("STOPPING=1");
      engine.drain(kDrainGrace);
      return;
    }
    logLine("[WEB] Reload: starting a successor on the same ports");
    if (Error e = startSuccessor()) logf("[WEB] Reload failed: %v", e);
    handleSignals(signals, engine);
  });
}

}  // namespace

void startWebserver(http::Engine& engine) {
  logLine("[WEB] Starting Torvane Integrated Web Server");

  logLine("[WEB] Listening on :80");
  auto port80Failed = [](Error e) { logf("[WEB] Port 80 error: %v", e); };
  if (Error e = http::listen(engine, plainListener(), virtualHostHandler, port80Failed)) port80Failed(e);

  http::ListenerConfig tls = tlsListener();
  if (Error e = http::enableHttp2(tls)) logf("[WEB] HTTP/2 configuration error: %v", e);
  logLine("[WEB] Listening on :443");
  if (Error e = http::listen(engine, tls, virtualHostHandler, failOn443)) failOn443(e);

  boost::asio::signal_set signals(engine.loop(0), SIGTERM, SIGHUP);
  handleSignals(signals, engine);
  // Both listeners are bound: a service manager may count the server as
  // started, and a predecessor that started this process may now drain.
  notifyServiceManager(format("READY=1\nMAINPID=%d", static_cast<long long>(::getpid())));
  if (retirePredecessor()) logLine("[WEB] Took over from the previous server process");

  engine.run();
  if (engine.drained()) {
    logLine("[WEB] Stopped");
    flushLog();
    std::_Exit(0);  // background threads and tasks end with the process
  }
  failOn443(Error("server stopped"));
  std::abort();  // not reached: the fatal line ends the process
}

}  // namespace torvane
