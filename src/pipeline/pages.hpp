// The server's own HTML pages, filled in and ready to send. Pure functions
// over constant page texts: any thread, no failure.
#pragma once

#include <string>
#include <string_view>

namespace torvane::pipeline {

// Not-found page naming the requested (decoded) path, HTML-escaped.
std::string renderNotFoundPage(std::string_view decodedPath);

// Maintenance notice shown for a suspended owner's sites; it does not say
// that the account is suspended.
std::string renderSuspendedPage();

// Page for a host that no site answers to. host is HTML-escaped; an empty
// panelHostName shows as "Torvane Panel".
std::string renderDomainNotConfiguredPage(std::string_view host, std::string_view panelHostName);

std::string renderAboutPage();

}  // namespace torvane::pipeline
