// Content types by file-name extension: the common web types built in, the
// system's table "/etc/mime.types" for everything else.
#include <fstream>
#include <string>
#include <unordered_map>

#include "http/http.hpp"

namespace torvane::http {
namespace {

constexpr const char* kSystemMimeTable = "/etc/mime.types";

// Built in so that the types browsers depend on do not change with the
// machine's package set; they take precedence over the system table.
constexpr std::pair<std::string_view, std::string_view> kWebTypes[] = {
    {"avif", "image/avif"},
    {"css", "text/css; charset=utf-8"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"ico", "image/vnd.microsoft.icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"zip", "application/zip"},
};

using TypeTable = std::unordered_map<std::string, std::string>;

// Text types are served as UTF-8 unless the table names another charset.
std::string withDefaultCharset(std::string_view type) {
  std::string out(type);
  if (out.starts_with("text/") && out.find("charset=") == std::string::npos) out += "; charset=utf-8";
  return out;
}

// Lines of "type ext ext ..."; "#" starts a comment.
void addSystemTypes(TypeTable& table) {
  std::ifstream file(kSystemMimeTable);
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::size_t pos = 0;
    auto nextWord = [&]() -> std::string_view {
      std::string_view rest = std::string_view(line).substr(std::min(pos, line.size()));
      std::size_t begin = rest.find_first_not_of(" \t\r");
      if (begin == std::string_view::npos) return {};
      std::size_t end = rest.find_first_of(" \t\r", begin);
      std::string_view word = rest.substr(begin, end == std::string_view::npos ? rest.npos : end - begin);
      pos += begin + word.size();
      return word;
    };
    std::string_view type = nextWord();
    if (type.empty() || type.find('/') == std::string_view::npos) continue;
    for (std::string_view ext = nextWord(); !ext.empty(); ext = nextWord()) {
      table.emplace(toLower(ext), withDefaultCharset(type));  // the built-in entries, made first, stay
    }
  }
}

const TypeTable& typeTable() {
  // Built once, on first use; never changed afterwards, so readers need no lock.
  static const TypeTable table = [] {
    TypeTable t;
    for (const auto& [ext, type] : kWebTypes) t.emplace(ext, type);
    addSystemTypes(t);
    return t;
  }();
  return table;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view extension) {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  if (extension.empty()) return {};
  const TypeTable& table = typeTable();
  auto it = table.find(toLower(extension));
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace torvane::http
