// PHP gateway: maps a request for a PHP script onto the owner's PHP-FPM pool
// over FastCGI and streams the pool's answer back.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"
#include "store/store.hpp"

namespace torvane::php {

struct ScriptSplit {
  std::string scriptPath;  // "/dir/index.php"; empty when no script was found
  std::string pathInfo;    // what follows the script in the URL path
};

// Splits a URL path into the first existing ".php" file below the document
// root and the path info after it.
ScriptSplit extractPHPFileAndPathInfo(std::string_view urlPath, std::string_view documentRoot);

// Runs the script through the site's pool and writes the whole answer. The
// path info comes from the request header "X-Path-Info".
http::Task<void> proxyPHP(http::ResponseWriter& w, http::Request& r, const store::DomainRecord& record,
                          std::string_view documentRoot, std::string_view scriptPath);

}  // namespace torvane::php
