// The CGI parameters of one request.
#include <algorithm>
#include <array>

#include "core/core.hpp"
#include "php/internal.hpp"

namespace torvane::php::detail {
namespace {

// Views into the request, valid while it is.
struct Endpoints {
  bool secure = false;
  std::string_view port;
  std::string_view remoteHost, remotePort;
  std::string_view localHost;
};

Endpoints endpointsOf(const http::Request& r) {
  Endpoints e;
  e.secure = r.tls || equalsIgnoreCase(r.header.get("X-Forwarded-Proto"), "https");
  std::string_view hostPart, portPart;
  if (http::splitHostPort(r.host, hostPart, portPart) && !portPart.empty()) {
    e.port = portPart;
  } else {
    e.port = e.secure ? "443" : "80";
  }
  if (!http::splitHostPort(r.remoteAddr, e.remoteHost, e.remotePort)) {
    e.remoteHost = {};
    e.remotePort = {};
  }
  std::string_view localPort;
  if (!http::splitHostPort(r.localAddr, e.localHost, localPort) || e.localHost.empty()) e.localHost = "127.0.0.1";
  return e;
}

std::string_view requestUriOf(const http::Request& r, std::string& joined) {
  if (!r.requestUri.empty()) return r.requestUri;
  if (r.rawQuery.empty()) return r.path;
  joined.reserve(r.path.size() + 1 + r.rawQuery.size());
  joined.append(r.path).append("?").append(r.rawQuery);
  return joined;
}

// "HTTP_" and the name upper-cased with "-" turned into "_".
void appendCgiHeaderName(std::string& out, std::string_view name) {
  out.append("HTTP_");
  for (char c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
}

// Every value of the header `fields[first]` names, in order, joined.
void appendValues(std::string& out, std::span<const http::Header::Field> fields, std::size_t first,
                  std::string_view separator) {
  std::string_view key = fields[first].key;
  out.append(fields[first].value);
  for (std::size_t i = first + 1; i < fields.size(); ++i) {
    if (equalsIgnoreCase(fields[i].key, key)) out.append(separator).append(fields[i].value);
  }
}

bool seenBefore(std::span<const http::Header::Field> fields, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    if (equalsIgnoreCase(fields[i].key, fields[index].key)) return true;
  }
  return false;
}

// Every request header as HTTP_*.
void addRequestHeaders(const http::Header& header, ParamBlock& params) {
  std::span<const http::Header::Field> fields = header.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view key = fields[i].key;
    if (seenBefore(fields, i)) continue;
    if (equalsIgnoreCase(key, "Content-Type") || equalsIgnoreCase(key, "Content-Length")) continue;
    // A "Proxy" header would become HTTP_PROXY, which CGI programs take for
    // their outgoing proxy setting (httpoxy).
    if (equalsIgnoreCase(key, "Proxy")) continue;
    if (equalsIgnoreCase(key, "Cookie")) {
      params.startName().append("HTTP_COOKIE");
      appendValues(params.startValue(), fields, i, "; ");
    } else {
      appendCgiHeaderName(params.startName(), key);
      appendValues(params.startValue(), fields, i, ", ");
    }
  }
}

// The name's first eight bytes as one big-endian number, zero-padded:
// compared as numbers, they order names as the bytes themselves do, so most
// comparisons of the sort end there.
std::uint64_t sortKeyOf(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

// The two passes over the rows every request has: their size, then their
// bytes. Called with names written in place, the calls inline to a few
// instructions a row.
struct RowSizer {
  std::size_t size = 0;
  void operator()(std::string_view name, std::string_view value) { size += fastcgi::ParamSize(name, value); }
};

struct RowWriter {
  char* at;
  void operator()(std::string_view name, std::string_view value) { at = fastcgi::PutParam(at, name, value); }
};

}  // namespace

ParamBlock::ParamBlock() {
  text_.reserve(kExpectedBytes);
  rows_.reserve(kExpectedRows);
}

// The common case in one step: the row is complete at once.
void ParamBlock::set(std::string_view name, std::string_view value) {
  endRow();
  std::size_t at = text_.size();
  text_.append(name).append(value);
  rows_.push_back(Row{at, name.size(), at + name.size(), value.size(), rows_.size(), sortKeyOf(name)});
}

std::string& ParamBlock::startName() {
  endRow();
  rows_.push_back(Row{text_.size(), 0, 0, 0, rows_.size(), 0});
  return text_;
}

std::string& ParamBlock::startValue() {
  Row& row = rows_.back();
  row.nameSize = text_.size() - row.name;
  row.value = text_.size();
  row.key = sortKeyOf(std::string_view(text_).substr(row.name, row.nameSize));
  open_ = true;
  return text_;
}

void ParamBlock::endRow() {
  if (!open_) return;
  rows_.back().valueSize = text_.size() - rows_.back().value;
  open_ = false;
}

void ParamBlock::clear() {
  open_ = false;
  rows_.clear();
  text_.clear();
  // A request with huge headers leaves no huge buffer behind.
  if (text_.capacity() > kKeptBytes) {
    std::string().swap(text_);
    text_.reserve(kExpectedBytes);
  }
  if (rows_.capacity() * sizeof(Row) > kKeptBytes) {
    std::vector<Row>().swap(rows_);
    rows_.reserve(kExpectedRows);
  }
}

std::string ParamBlock::encode(std::span<const Param> preset) {
  std::string out;
  encodeInto(out, preset);
  return out;
}

void ParamBlock::encodeInto(std::string& out, std::span<const Param> preset) {
  out.resize(prepareEncoding(preset));
  out.resize(static_cast<std::size_t>(putEncoded(out.data(), preset) - out.data()));
}

std::string_view ParamBlock::nameOf(const Row& row) const { return std::string_view(text_.data() + row.name, row.nameSize); }

std::string_view ParamBlock::valueOf(const Row& row) const {
  return std::string_view(text_.data() + row.value, row.valueSize);
}

// A later value of the same name replaces the row at i.
bool ParamBlock::replacedByNext(std::size_t i) const {
  return i + 1 < rows_.size() && rows_[i].key == rows_[i + 1].key && nameOf(rows_[i]) == nameOf(rows_[i + 1]);
}

std::size_t ParamBlock::prepareEncoding(std::span<const Param> preset) {
  endRow();
  // By name, and a name set more than once in the order it was set.
  std::sort(rows_.begin(), rows_.end(), [this](const Row& a, const Row& b) {
    if (a.key != b.key) return a.key < b.key;
    int order = nameOf(a).compare(nameOf(b));
    return order != 0 ? order < 0 : a.order < b.order;
  });
  std::size_t size = 0;
  for (const auto& [name, value] : preset) size += fastcgi::ParamSize(name, value);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (!replacedByNext(i)) size += fastcgi::ParamSize(nameOf(rows_[i]), valueOf(rows_[i]));
  }
  return size;  // a replaced preset row is counted too
}

char* ParamBlock::putEncoded(char* at, std::span<const Param> preset) const {
  // Both lists are sorted: merged, they stay so.
  std::size_t next = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (replacedByNext(i)) continue;
    std::string_view name = nameOf(rows_[i]);
    for (; next < preset.size() && preset[next].first < name; ++next) {
      at = fastcgi::PutParam(at, preset[next].first, preset[next].second);
    }
    if (next < preset.size() && preset[next].first == name) ++next;
    at = fastcgi::PutParam(at, name, valueOf(rows_[i]));
  }
  for (; next < preset.size(); ++next) at = fastcgi::PutParam(at, preset[next].first, preset[next].second);
  return at;
}

// Whether the path starts with "/" and has no empty, "." or ".." segment
// and no "/" at its end: cleaning it, or "/" in front of it, changes nothing.
bool isCleanRootedPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

void writeScriptFilename(std::string& into, std::string_view documentRoot, std::string_view scriptPath) {
  // A script path that cleaning would leave as it is, as the script lookup
  // gives, is joined as it is; below a clean root by appending it.
  if (!isCleanRootedPath(scriptPath)) {
    into = joinPath({documentRoot, cleanPath("/" + std::string(scriptPath))});
  } else if (isCleanRootedPath(documentRoot)) {
    into.assign(documentRoot).append(scriptPath);
  } else {
    into = joinPath({documentRoot, scriptPath});
  }
}

std::string scriptFilenameOf(std::string_view documentRoot, std::string_view scriptPath) {
  std::string filename;
  writeScriptFilename(filename, documentRoot, scriptPath);
  return filename;
}

std::string buildParams(const http::Request& r, std::string_view documentRoot, std::string_view scriptPath,
                        std::string_view scriptFilename, std::string_view contentLength) {
  std::string params;
  writeParams(params, r, documentRoot, scriptPath, scriptFilename, contentLength);
  return params;
}

void writeParams(std::string& into, const http::Request& r, std::string_view documentRoot,
                 std::string_view scriptPath, std::string_view scriptFilename, std::string_view contentLength) {
  Endpoints e = endpointsOf(r);
  std::string_view pathInfo = r.header.get("X-Path-Info");
  std::string_view host = r.host;
  std::string uriScratch;

  std::string translated, phpSelf;
  if (!pathInfo.empty()) {
    translated = joinPath({documentRoot, pathInfo.substr(pathInfo.front() == '/' ? 1 : 0)});
    phpSelf.reserve(scriptPath.size() + pathInfo.size());
    phpSelf.append(scriptPath).append(pathInfo);
  }
  std::string_view scheme = e.secure ? "https" : "http";
  std::string_view requestUri = requestUriOf(r, uriScratch);
  std::string_view contentType = r.header.get("Content-Type");
  static const std::string software = toLower(kServerName);

  // The rows every request has, in the order of their names. Every header
  // row is named "HTTP_...", which sorts after the rows up to HTTPS and
  // before those from PATH_INFO on: only the HTTP_* rows among them are
  // merged with the header rows. Each row is put twice (sized, then
  // written), so the values are worked out before; the names are written at
  // the calls, which copy them as constants.
  auto leadingRows = [&](auto& put) {
    put("CONTENT_LENGTH", contentLength);
    put("CONTENT_TYPE", contentType);
    put("DOCUMENT_ROOT", documentRoot);
    put("DOCUMENT_URI", scriptPath);
    put("GATEWAY_INTERFACE", "CGI/1.1");
    if (e.secure) put("HTTPS", "on");
  };
  std::array<Param, 5> forwarded;
  std::size_t n = 0;
  forwarded[n++] = Param("HTTP_HOST", host);
  forwarded[n++] = Param("HTTP_X_FORWARDED_FOR", e.remoteHost);
  forwarded[n++] = Param("HTTP_X_FORWARDED_PORT", e.port);
  forwarded[n++] = Param("HTTP_X_FORWARDED_PROTO", scheme);
  if (e.secure) forwarded[n++] = Param("HTTP_X_FORWARDED_SSL", "on");
  std::span<const Param> httpRows(forwarded.data(), n);
  auto trailingRows = [&](auto& put) {
    put("PATH_INFO", pathInfo);
    put("PATH_TRANSLATED", pathInfo.empty() ? scriptFilename : std::string_view(translated));
    put("PHP_SELF", pathInfo.empty() ? scriptPath : std::string_view(phpSelf));
    put("QUERY_STRING", r.rawQuery);
    put("REDIRECT_STATUS", "200");
    put("REMOTE_ADDR", e.remoteHost);
    put("REMOTE_PORT", e.remotePort);
    put("REQUEST_METHOD", r.method);
    put("REQUEST_SCHEME", scheme);
    put("REQUEST_URI", requestUri);
    put("SCRIPT_FILENAME", scriptFilename);
    put("SCRIPT_NAME", scriptPath);
    put("SERVER_ADDR", e.localHost);
    put("SERVER_NAME", host.substr(0, host.find(':')));
    put("SERVER_PORT", e.port);
    put("SERVER_PROTOCOL", r.proto);
    put("SERVER_SOFTWARE", software);
  };

  // One block per thread, its memory kept from request to request. The
  // request's headers replace the HTTP_* rows above of their name, so that a
  // client's own X-Forwarded-* headers are the values sent.
  thread_local ParamBlock p;
  p.clear();
  addRequestHeaders(r.header, p);

  RowSizer sizer;
  leadingRows(sizer);
  trailingRows(sizer);
  into.resize(sizer.size + p.prepareEncoding(httpRows));
  RowWriter writer{into.data()};
  leadingRows(writer);
  writer.at = p.putEncoded(writer.at, httpRows);
  trailingRows(writer);
  into.resize(static_cast<std::size_t>(writer.at - into.data()));  // less the HTTP_* rows replaced
}

}  // namespace torvane::php::detail
