// Which filters a request gets, and their installation and finishing steps.
#include <array>

#include "filters/filters.hpp"
#include "proxy/proxy.hpp"

namespace torvane::filters {
namespace {

// Formats that are compressed already; gzip would only cost CPU.
constexpr std::array<std::string_view, 10> kSkippedExtensions = {".jpg", ".jpeg", ".png", ".gif", ".webp",
                                                                  ".zip", ".gz",   ".mp4", ".mp3", ".pdf"};

bool extensionSkipped(std::string_view path) {
  std::string extension = pathExtension(path);
  for (std::string_view skipped : kSkippedExtensions) {
    if (extension == skipped) return true;
  }
  return false;
}

}  // namespace

std::string pathExtension(std::string_view path) {
  std::size_t segment = path.rfind('/');
  std::string_view last = segment == std::string_view::npos ? path : path.substr(segment + 1);
  std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLower(last.substr(dot));
}

FilterChoice chooseFilters(const http::Request& r, const FilterSettings& settings) {
  FilterChoice choice;
  // Neither filter switched on: nothing to decide (most sites, most requests).
  if (!settings.siteGzip && !settings.gzipEnabled && settings.additionalHtml.empty()) return choice;
  // An upgrade's answer is the raw connection, which no filter may touch.
  if (proxy::isWebSocket(r)) return choice;
  // The first value only, and case-sensitively: "GZIP" alone gets no compression.
  bool accepted = r.header.get("Accept-Encoding").find("gzip") != std::string_view::npos;
  choice.compress = (settings.siteGzip || settings.gzipEnabled) && accepted && !extensionSkipped(r.path);
  choice.inject = !settings.additionalHtml.empty();
  return choice;
}

http::ResponseWriter& ResponseFilters::install(http::ResponseWriter& base, const http::Request& r,
                                               const FilterSettings& settings) {
  FilterChoice choice = chooseFilters(r, settings);
  http::ResponseWriter* current = &base;
  if (choice.compress) current = &gzip_.emplace(*current, r.method == "HEAD");
  if (choice.inject) current = &injection_.emplace(*current, std::string(settings.additionalHtml));
  return *current;
}

http::Task<void> ResponseFilters::finish() {
  if (injection_) co_await injection_->flushInjection();
  if (gzip_) co_await gzip_->close();
}

}  // namespace torvane::filters
