// The two public listeners and their settings.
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

  engine.run();
  failOn443(Error("server stopped"));
  std::abort();  // not reached: the fatal line ends the process
}

}  // namespace torvane
