// Private to the pipeline folder: the built-in page answers and the entry of
// document-root serving.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "store/store.hpp"

namespace torvane::pipeline {

http::Task<void> serve404(http::ResponseWriter& w, const http::Request& r);
http::Task<void> serveSuspended(http::ResponseWriter& w, const http::Request& r);
http::Task<void> serve010(http::ResponseWriter& w, const http::Request& r, std::string_view host);
http::Task<void> serveAbout(http::ResponseWriter& w, const http::Request& r);

// The panel host name, or empty when the configuration names none.
std::string_view panelHostName();

// Answers a request that resolved to a site from that site's files.
http::Task<void> serveDocumentRoot(http::ResponseWriter& w, http::Request& r, const store::DomainRecord& record,
                                   std::string_view host, std::string_view requestUri);

// A site's document root, into `out`: an absolute app path cleaned, a
// relative one in the owner's home ("/home/<owner>/<app path>").
void setDocumentRoot(std::string& out, std::string_view appPath, std::string_view owner);

// The number of a tunnel name's first label "p<decimal>" (an optional sign
// included, 64 bits); nothing when the label is not of that form.
std::optional<std::int64_t> tunnelPortPrefix(std::string_view label);

// Whether a request's host may be served by a record for the domain: the
// domain itself, its "www." form (either way round), or a name below it;
// letter case aside.
bool hostMatchesDomain(std::string_view host, std::string_view domain);

}  // namespace torvane::pipeline
