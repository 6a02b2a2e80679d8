// Finding the script in a URL path.
#include <algorithm>

#include "core/core.hpp"
#include "core/path_status.hpp"
#include "php/internal.hpp"
#include "php/php.hpp"

namespace torvane::php {
namespace {

bool namesScript(std::string_view segment) { return segment.size() >= 4 && segment.ends_with(".php"); }

// The root joined with a clean rooted path, in a buffer of the thread that
// keeps its memory: a clean root needs neither a new string nor cleaning.
const std::string& fileBelow(std::string_view documentRoot, const std::string& path) {
  thread_local std::string joined;
  if (detail::isCleanRootedPath(documentRoot)) {
    joined.assign(documentRoot).append(path);
  } else {
    joined = joinPath({documentRoot, path});
  }
  return joined;
}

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
    if (segment == "." || segment == "..") {
      running = joinPath({running, segment});
    } else {  // a plain name: appended, the path stays clean
      if (running.size() > 1) running.push_back('/');
      running.append(segment);
    }
    if (!namesScript(segment)) continue;
    // The document-root step has usually just read this very path. The
    // script is run by the pool, never read here: its status is enough.
    auto status = pathStatusThisTurn(fileBelow(documentRoot, running), PathNeed::statusOnly);
    // The path info is everything after the segment, empty ones included.
    if (status->exists() && !status->isDirectory()) return {std::move(running), std::string(urlPath.substr(end))};
  }
  return {};
}

}  // namespace torvane::php
