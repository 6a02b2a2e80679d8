// Sends the built-in pages.
#include "pipeline/internal.hpp"
#include "pipeline/pages.hpp"

namespace torvane::pipeline {
namespace {

// Every built-in page goes out as UTF-8 HTML with the status the caller picks. The rendered body
// is moved in and written in a single call, and nothing is sent after it.
http::Task<void> sendPage(http::ResponseWriter& w, int status, std::string body) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  co_await w.write(body);  // a failed write means the client has gone
}

}  // namespace

// Read again on each call from the bind configuration's ServerIP field.
// renderDomainNotConfiguredPage swaps an empty value for its fallback name.
std::string_view panelHostName() { return config().bindConfig.ServerIP; }

http::Task<void> serve404(http::ResponseWriter& w, const http::Request& r) {
  co_await sendPage(w, 404, renderNotFoundPage(r.path));
}

http::Task<void> serveSuspended(http::ResponseWriter& w, const http::Request&) {
  co_await sendPage(w, 403, renderSuspendedPage());
}

http::Task<void> serve010(http::ResponseWriter& w, const http::Request&, std::string_view host) {
  // An unconfigured host gets status 404 rather than 200; the page names both the requested host
  // and the panel host.
  co_await sendPage(w, 404, renderDomainNotConfiguredPage(host, panelHostName()));
}

http::Task<void> serveAbout(http::ResponseWriter& w, const http::Request&) {
  co_await sendPage(w, 200, renderAboutPage());
}

}  // namespace torvane::pipeline
