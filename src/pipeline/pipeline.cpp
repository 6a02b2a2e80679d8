// virtualHostHandler: a fixed sequence of steps, each of which either answers
// the request or passes it on.
#include "pipeline/pipeline.hpp"

#include <exception>

namespace torvane {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

// Working values of one request; nothing outlives it.
struct PipelineRequest {
  ResponseWriter* writer;
  Request& request;
  std::string requestUri;
  std::string host;
};

void setSecurityHeaders(ResponseWriter& w, const Request& r) {
  http::Header& h = w.header();
  h.set("Server", kServerName);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "SAMEORIGIN");
  h.set("X-XSS-Protection", "1; mode=block");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  if (r.tls) h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

// The Host header up to its first ":", unchanged otherwise.
std::string hostOf(const Request& r) { return r.host.substr(0, r.host.find(':')); }

Task<void> runStages(PipelineRequest& p) {
  setSecurityHeaders(*p.writer, p.request);
  p.host = hostOf(p.request);
  // Until the site lookup exists every host is unknown.
  co_await http::replyError(*p.writer, 404, "404 page not found");
}

// Turns a failure anywhere in the stages into a log line and a 500 answer
// when nothing was sent yet; a started answer is cut off instead, so that
// the client cannot take it for a whole one.
Task<void> recoverFromFailure(ResponseWriter& w, const std::string& what) {
  logf("[PANIC] Recovered from: %v", what);
  if (w.discardUnsent()) {
    co_await http::replyError(w, 500, "Internal Server Error");
  } else {
    w.abort();
  }
}

}  // namespace

Task<void> virtualHostHandler(ResponseWriter& w, Request& r) {
  PipelineRequest p{&w, r, r.requestUri, {}};
  std::string failure;
  try {
    co_await runStages(p);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (!failure.empty()) co_await recoverFromFailure(*p.writer, failure);
}

}  // namespace torvane
