// Finding the script in a URL path.
#include <algorithm>

#include "core/core.hpp"
#include "core/path_status.hpp"
#include "php/php.hpp"

namespace torvane::php {
namespace {

bool namesScript(std::string_view segment) { return segment.size() >= 4 && segment.ends_with(".php"); }

}  // namespace

ScriptSplit extractPHPFileAndPathInfo(std::string_view urlPath, std::string_view documentRoot) {
  // The running path stays rooted at "/", so ".." can never climb above the
  // document root.
  std::string running = "/";
  for (std::size_t start = 0; start <= urlPath.size();) {
    std::size_t end = std::min(urlPath.find('/', start), urlPath.size());
    std::string_view segment = urlPath.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) continue;
    running = joinPath({running, segment});
    if (!namesScript(segment)) continue;
    // The document-root step has usually just read this very path.
    auto status = pathStatusThisTurn(joinPath({documentRoot, running}));
    // The path info is everything after the segment, empty ones included.
    if (status->exists() && !status->isDirectory()) return {running, std::string(urlPath.substr(end))};
  }
  return {};
}

}  // namespace torvane::php
