// The CGI parameters of one request.
#include "core/core.hpp"
#include "php/internal.hpp"

namespace torvane::php::detail {
namespace {

struct Endpoints {
  bool secure = false;
  std::string port;
  std::string remoteHost, remotePort;
  std::string localHost;
};

Endpoints endpointsOf(const http::Request& r) {
  Endpoints e;
  e.secure = r.tls || toLower(r.header.get("X-Forwarded-Proto")) == "https";
  std::string hostPart, portPart;
  if (http::splitHostPort(r.host, hostPart, portPart) && !portPart.empty()) {
    e.port = portPart;
  } else {
    e.port = e.secure ? "443" : "80";
  }
  if (!http::splitHostPort(r.remoteAddr, e.remoteHost, e.remotePort)) {
    e.remoteHost.clear();
    e.remotePort.clear();
  }
  std::string localPort;
  if (!http::splitHostPort(r.localAddr, e.localHost, localPort) || e.localHost.empty()) e.localHost = "127.0.0.1";
  return e;
}

std::string requestUriOf(const http::Request& r) {
  if (!r.requestUri.empty()) return r.requestUri;
  if (r.rawQuery.empty()) return r.path;
  return r.path + "?" + r.rawQuery;
}

// "HTTP_" and the name upper-cased with "-" turned into "_".
std::string cgiHeaderName(std::string_view name) {
  std::string out = "HTTP_";
  for (char c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string joinValues(const std::vector<std::string_view>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(values[i]);
  }
  return out;
}

// Every request header as HTTP_*, after the fixed rows, so that a client's
// own X-Forwarded-* headers replace the values set for them.
void addRequestHeaders(const http::Header& header, Params& params) {
  std::vector<std::string_view> done;
  for (const http::Header::Field& field : header.fields()) {
    std::string_view key = field.key;
    if (std::find(done.begin(), done.end(), key) != done.end()) continue;
    done.push_back(key);
    if (equalsIgnoreCase(key, "Content-Type") || equalsIgnoreCase(key, "Content-Length")) continue;
    // A "Proxy" header would become HTTP_PROXY, which CGI programs take for
    // their outgoing proxy setting (httpoxy).
    if (equalsIgnoreCase(key, "Proxy")) continue;
    if (equalsIgnoreCase(key, "Cookie")) {
      params["HTTP_COOKIE"] = joinValues(header.values(key), "; ");
    } else {
      params[cgiHeaderName(key)] = joinValues(header.values(key), ", ");
    }
  }
}

}  // namespace

Params buildParams(const http::Request& r, std::string_view documentRoot, std::string_view scriptPath,
                   std::string_view contentLength) {
  Endpoints e = endpointsOf(r);
  std::string scriptFilename = joinPath({documentRoot, cleanPath("/" + std::string(scriptPath))});
  std::string_view pathInfo = r.header.get("X-Path-Info");
  std::string_view host = r.host;

  Params p;
  p["GATEWAY_INTERFACE"] = "CGI/1.1";
  p["SERVER_SOFTWARE"] = toLower(kServerName);
  p["SERVER_PROTOCOL"] = r.proto;
  p["REDIRECT_STATUS"] = "200";
  p["SERVER_NAME"] = host.substr(0, host.find(':'));
  p["HTTP_HOST"] = host;
  p["SERVER_PORT"] = e.port;
  p["SERVER_ADDR"] = e.localHost;
  p["REMOTE_ADDR"] = e.remoteHost;
  p["REMOTE_PORT"] = e.remotePort;
  p["REQUEST_METHOD"] = r.method;
  p["QUERY_STRING"] = r.rawQuery;
  p["CONTENT_TYPE"] = r.header.get("Content-Type");
  p["CONTENT_LENGTH"] = contentLength;
  p["DOCUMENT_ROOT"] = documentRoot;
  p["SCRIPT_FILENAME"] = scriptFilename;
  p["SCRIPT_NAME"] = scriptPath;
  p["DOCUMENT_URI"] = scriptPath;
  p["PHP_SELF"] = scriptPath;
  if (e.secure) p["HTTPS"] = "on";
  p["REQUEST_SCHEME"] = e.secure ? "https" : "http";
  p["HTTP_X_FORWARDED_PROTO"] = e.secure ? "https" : "http";
  if (e.secure) p["HTTP_X_FORWARDED_SSL"] = "on";
  p["HTTP_X_FORWARDED_PORT"] = e.port;
  p["HTTP_X_FORWARDED_FOR"] = e.remoteHost;
  p["REQUEST_URI"] = requestUriOf(r);
  p["PATH_INFO"] = pathInfo;
  if (!pathInfo.empty()) {
    p["PATH_TRANSLATED"] = joinPath({documentRoot, pathInfo.substr(pathInfo.front() == '/' ? 1 : 0)});
    p["PHP_SELF"] = std::string(scriptPath) + std::string(pathInfo);
  } else {
    p["PATH_TRANSLATED"] = scriptFilename;
  }
  addRequestHeaders(r.header, p);
  return p;
}

}  // namespace torvane::php::detail
