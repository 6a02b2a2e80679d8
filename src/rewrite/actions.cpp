// Rule actions: what a matching rule does to the request or the response,
// and the placeholder filling of targets, paths and keys.
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "blocker/blocker.hpp"
#include "proxy/proxy.hpp"
#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

namespace torvane::rewrite {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;

constexpr std::string_view kDenyBody = "Access Denied (Rule Matched)";

void replaceAll(std::string& text, std::string_view token, std::string_view replacement) {
  if (token.empty()) return;
  std::size_t at = text.find(token);
  if (at == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + token.size();
  }
  out.append(text, from);
  text = std::move(out);
}

void replaceCaptures(std::string& text, char sigil, const Captures& captures) {
  if (!captures) return;
  for (std::size_t i = 0; i < captures->size(); ++i) {
    replaceAll(text, std::string(1, sigil) + std::to_string(i), (*captures)[i]);
  }
}

bool isUnreservedInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isUnreservedInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The path in its encoded form: as the client sent it while it still
// decodes to the current path, else the current path encoded.
std::string escapedPath(const Request& r) {
  std::string decoded;
  if (!r.rawPath.empty() && http::decodePath(r.rawPath, decoded) && decoded == r.path) return r.rawPath;
  return escapePath(r.path);
}

std::string requestUriOf(const Request& r) {
  std::string uri = escapedPath(r);
  if (uri.empty()) uri = "/";
  if (!r.rawQuery.empty()) uri += "?" + r.rawQuery;
  return uri;
}

// A status that can be the final answer; anything else (outside 100-999, or
// an interim 1xx) is answered as an internal error.
bool isFinalStatus(std::int64_t status) { return status >= 200 && status <= 999; }

Task<void> answerBadStatus(ResponseWriter& w, std::int64_t status) {
  logf("[PANIC] Recovered from: invalid WriteHeader code %d", status);
  w.discardUnsent();
  co_await http::replyError(w, 500, "Internal Server Error");
}

// ---- rewrite -----------------------------------------------------------------

// A target served under a path alias is given relative to the alias.
std::string withoutAliasPrefix(const Request& r, std::string target) {
  std::string_view prefix = r.header.get("X-Torvane-Alias-Prefix");
  if (!target.starts_with('/') || prefix.empty() || prefix == "/" || !target.starts_with(prefix)) return target;
  target.erase(0, prefix.size());
  if (!target.starts_with('/')) target.insert(0, "/");
  return target;
}

// A relative target lies under the RewriteBase, else under the rule file's directory.
std::string absoluteRewriteTarget(const std::string& target, std::string_view appPath, std::string_view dir) {
  std::string_view base = getHtaccessConfig(dir)->Global.RewriteBase;
  if (!base.empty()) {
    if (base.starts_with('/')) base.remove_prefix(1);
    return "/" + joinPath({base, target});
  }
  std::string_view relative = dir;
  if (relative.starts_with(appPath)) relative.remove_prefix(appPath.size());
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (relative.empty()) return "/" + target;
  return "/" + joinPath({relative, target});
}

void setPath(Request& r, std::string path) {
  r.rawPath = escapePath(path);
  r.path = std::move(path);
}

void rewriteRequest(Request& r, std::string_view appPath, std::string_view dir, const Action& a,
                    const Captures& ruleCaptures, const Captures& conditionCaptures) {
  std::string target = replacePlaceholders(a.Target, r, ruleCaptures, conditionCaptures);
  if (target == "-") return;
  if (std::size_t q = target.find('?'); q != std::string::npos) {
    r.rawQuery = target.substr(q + 1);
    target.erase(q);
  }
  target = withoutAliasPrefix(r, std::move(target));
  if (!target.starts_with('/') && target.find("://") == std::string::npos) {
    target = absoluteRewriteTarget(target, appPath, dir);
  }
  setPath(r, std::move(target));
}

// ---- redirect ------------------------------------------------------------------

bool hasSchemeOrHost(std::string_view target) {
  if (target.starts_with("//")) return true;
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !letter : !(letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A target without scheme and host becomes an absolute path: relative ones
// resolve against the request path's directory, and the path part is
// cleaned, keeping a trailing "/" and the query.
std::string absoluteLocation(const Request& r, std::string target) {
  if (hasSchemeOrHost(target)) return target;
  if (target.empty() || target.front() != '/') {
    std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
    target.insert(0, old.substr(0, old.rfind('/') + 1));
  }
  std::string query;
  if (std::size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.erase(q);
  }
  bool trailing = target.ends_with('/');
  target = cleanPath(target);
  if (trailing && !target.ends_with('/')) target += '/';
  return target + query;
}

Task<bool> redirectRequest(ResponseWriter& w, const Request& r, const Action& a, const Captures& ruleCaptures,
                           const Captures& conditionCaptures) {
  if (a.Target == "-") co_return false;
  std::string target = replacePlaceholders(a.Target, r, ruleCaptures, conditionCaptures);
  if (target == "-") co_return false;
  if (!isFinalStatus(a.Status)) {
    co_await answerBadStatus(w, a.Status);
    co_return true;
  }
  // The standard redirect percent-encodes controls, so no line break or NUL
  // from a capture reaches the Location header.
  co_await http::redirect(w, r, absoluteLocation(r, std::move(target)), static_cast<int>(a.Status));
  co_return true;
}

// ---- try_files -------------------------------------------------------------------

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

void tryFiles(Request& r, std::string_view dir, const Action& a, const Captures& ruleCaptures,
              const Captures& conditionCaptures) {
  for (const std::string& candidate : a.Paths) {
    std::string filled = replacePlaceholders(candidate, r, ruleCaptures, conditionCaptures);
    if (isRegularFile(joinPath({dir, filled}))) {
      setPath(r, std::move(filled));
      return;
    }
  }
}

// ---- proxy_pass ----------------------------------------------------------------

// The outgoing copy goes to the upstream's scheme and authority; its path is
// the upstream's own unless that is empty or "/" (no joining), its query the
// upstream's when it has one; the Host is the upstream's unless the rule
// keeps the client's; the forwarding headers name the client.
proxy::Director ruleProxyDirector(boost::urls::url_view upstream, bool preserveHost, const Request& r,
                                  const std::string& clientIp) {
  std::string scheme = toLower(upstream.scheme());
  std::string authority(upstream.encoded_authority());
  std::string path(upstream.encoded_path());
  bool replacePath = !path.empty() && path != "/";
  std::optional<std::string> query;
  if (upstream.has_query()) query = std::string(upstream.encoded_query());
  std::string forwardedFor(r.header.get("X-Forwarded-For"));
  if (forwardedFor.empty()) forwardedFor = clientIp;
  std::string clientHost = r.host;
  std::string proto = r.tls ? "https" : "http";
  return [=](proxy::Outgoing& out) {
    out.scheme = scheme;
    out.authority = authority;
    if (replacePath) out.rawPath = path;
    if (query) out.rawQuery = *query;
    out.host = preserveHost ? clientHost : authority;
    out.header.set("X-Real-Ip", detail::headerSafe(clientIp));
    out.header.set("X-Forwarded-For", detail::headerSafe(forwardedFor));
    out.header.set("X-Forwarded-Proto", proto);
    out.header.set("X-Forwarded-Host", detail::headerSafe(clientHost));
  };
}

// A target that does not parse as a URL lets the request go on as if the
// rule had not matched; one without a usable scheme gets the proxy's 502.
// Upgrade requests (WebSockets) are passed through to the target, with the
// client's Host when the rule keeps it.
Task<bool> proxyRequest(ResponseWriter& w, Request& r, const Action& a, const Captures& ruleCaptures,
                        const Captures& conditionCaptures) {
  std::string target = replacePlaceholders(a.Target, r, ruleCaptures, conditionCaptures);
  auto parsed = boost::urls::parse_uri_reference(target);
  if (!parsed) co_return false;
  if (proxy::isWebSocket(r)) {
    co_await proxy::proxyWebSocket(w, r, target, a.PreserveHost);
    co_return true;
  }
  std::string clientIp = blocker::extractClientIP(r);
  co_await proxy::reverseProxy(w, r, ruleProxyDirector(*parsed, a.PreserveHost, r, clientIp));
  co_return true;
}

// ---- headers ---------------------------------------------------------------------

void setHeaders(ResponseWriter& w, const Action& a) {
  for (const auto& [name, value] : a.Headers) w.header().set(http::Header::canonicalKey(name), detail::headerSafe(value));
}

void setCacheControl(ResponseWriter& w, const Action& a) {
  std::string value = a.Public ? "public" : "private";
  if (a.MaxAge > 0) value += ", max-age=" + std::to_string(a.MaxAge);
  w.header().set("Cache-Control", value);
}

Task<bool> answerStatus(ResponseWriter& w, std::int64_t status, const AnyValue* body) {
  if (!isFinalStatus(status)) {
    co_await answerBadStatus(w, status);
    co_return true;
  }
  w.writeHeader(static_cast<int>(status));
  if (body) co_await w.write(*body->text());
  co_return true;
}

}  // namespace

std::string detail::headerSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string replacePlaceholders(std::string_view text, const Request& r, const Captures& ruleCaptures,
                                const Captures& conditionCaptures) {
  std::string out(text);
  if (out.find('{') != std::string::npos) {
    std::optional<std::string> clientIp;
    auto ip = [&]() -> const std::string& {
      if (!clientIp) clientIp = blocker::extractClientIP(r);
      return *clientIp;
    };
    replaceAll(out, "{host}", r.host);
    if (out.find("{uri}") != std::string::npos) replaceAll(out, "{uri}", requestUriOf(r));
    replaceAll(out, "{path}", r.path);
    if (out.find("{ip}") != std::string::npos) replaceAll(out, "{ip}", ip());
    replaceAll(out, "%{HTTP_HOST}", r.host);
    if (out.find("%{REQUEST_URI}") != std::string::npos) replaceAll(out, "%{REQUEST_URI}", requestUriOf(r));
    replaceAll(out, "%{REQUEST_FILENAME}", r.path);
    replaceAll(out, "%{QUERY_STRING}", r.rawQuery);
    if (out.find("%{REMOTE_ADDR}") != std::string::npos) replaceAll(out, "%{REMOTE_ADDR}", ip());
    replaceAll(out, "%{HTTPS}", r.tls ? "on" : "off");
  }
  replaceCaptures(out, '$', ruleCaptures);
  replaceCaptures(out, '%', conditionCaptures);
  return out;
}

Task<bool> executeAction(ResponseWriter& w, Request& r, std::string_view appPath, std::string_view dir,
                         const Action& a, const Captures& ruleCaptures, const Captures& conditionCaptures) {
  const std::string& type = a.Type;
  if (type == "deny") {
    std::int64_t status = a.Status == 0 ? 403 : a.Status;
    if (!isFinalStatus(status)) {
      co_await answerBadStatus(w, status);
    } else {
      // No Content-Type: the writer's detection labels the text.
      w.writeHeader(static_cast<int>(status));
      co_await w.write(kDenyBody);
    }
    co_return true;
  }
  if (type == "rewrite") {
    rewriteRequest(r, appPath, dir, a, ruleCaptures, conditionCaptures);
  } else if (type == "redirect") {
    co_return co_await redirectRequest(w, r, a, ruleCaptures, conditionCaptures);
  } else if (type == "try_files") {
    tryFiles(r, dir, a, ruleCaptures, conditionCaptures);
  } else if (type == "proxy_pass") {
    co_return co_await proxyRequest(w, r, a, ruleCaptures, conditionCaptures);
  } else if (type == "rate_limit") {
    co_return co_await detail::applyRateLimit(w, r, a, ruleCaptures, conditionCaptures);
  } else if (type == "set_header") {
    setHeaders(w, a);
  } else if (type == "unset_header") {
    w.header().del(a.Key);
  } else if (type == "basic_auth") {
    co_return co_await detail::demandCredentials(w, r, a);
  } else if (type == "error_page") {
    co_return co_await answerStatus(w, a.Status, a.Content.text() ? &a.Content : nullptr);
  } else if (type == "cache_control") {
    setCacheControl(w, a);
  } else if (type == "response_replace") {
    logLine("[Htaccess] response_replace not fully supported in this simplified handler.");
  }
  co_return false;
}

}  // namespace torvane::rewrite
