// Finding the script in a URL path.
#include <vector>

#include "core/core.hpp"
#include "core/path_status.hpp"
#include "php/php.hpp"

namespace torvane::php {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

bool namesScript(std::string_view segment) { return segment.size() >= 4 && segment.ends_with(".php"); }

// "/" and the segments after `index`, empty ones included, joined with "/".
std::string pathAfter(const std::vector<std::string_view>& segments, std::size_t index) {
  std::string info;
  for (std::size_t i = index + 1; i < segments.size(); ++i) {
    info.push_back('/');
    info.append(segments[i]);
  }
  return info;
}

}  // namespace

ScriptSplit extractPHPFileAndPathInfo(std::string_view urlPath, std::string_view documentRoot) {
  std::vector<std::string_view> segments = splitSegments(urlPath);
  // The running path stays rooted at "/", so ".." can never climb above the
  // document root.
  std::string running = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].empty()) continue;
    running = joinPath({running, segments[i]});
    if (!namesScript(segments[i])) continue;
    // The document-root step has usually just read this very path.
    auto status = pathStatusThisTurn(joinPath({documentRoot, running}));
    if (status->exists() && !status->isDirectory()) return {running, pathAfter(segments, i)};
  }
  return {};
}

}  // namespace torvane::php
