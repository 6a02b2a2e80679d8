// The request pipeline that every public request passes through, and the
// public listeners that feed it.
#pragma once

#include "http/http.hpp"

namespace torvane {

// The one handler of ports 80 and 443; the response is complete when it returns.
http::Task<void> virtualHostHandler(http::ResponseWriter& w, http::Request& r);

// Starts port 80 in the background and serves port 443 on the calling
// thread's engine. Never returns: after SIGTERM the server drains and exits
// 0; if serving port 443 fails it exits 1 after the fatal log line.
[[noreturn]] void startWebserver(http::Engine& engine);

}  // namespace torvane
