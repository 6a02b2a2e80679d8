// Document-root serving.
#include "pipeline/internal.hpp"

namespace torvane::pipeline {

http::Task<void> serveDocumentRoot(http::ResponseWriter& w, http::Request& r, const store::DomainRecord&,
                                   std::string_view, std::string_view) {
  // Serving a site's files replaces this not-found answer.
  co_await serve404(w, r);
}

}  // namespace torvane::pipeline
