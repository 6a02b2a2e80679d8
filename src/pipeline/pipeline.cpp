// virtualHostHandler: a fixed sequence of steps, each of which either answers
// the request or passes it on. The order matters and is the one written here.
#include "pipeline/pipeline.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <exception>

#include "activity/activity.hpp"
#include "blocker/blocker.hpp"
#include "certs/certs.hpp"
#include "filters/filters.hpp"
#include "pipeline/internal.hpp"
#include "proxy/proxy.hpp"
#include "rewrite/rewrite.hpp"
#include "store/store.hpp"

namespace torvane {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;
using store::DomainRecord;
using store::RecordPtr;

constexpr std::string_view kAcmePrefix = "/.well-known/acme-challenge/";
// A key authorisation is under 100 bytes; a larger file is answered from its start.
constexpr std::size_t kMaxChallengeFileBytes = 64 * 1024;
constexpr std::string_view kPanelPort = "4051";

// Working values of one request; nothing outlives it.
struct PipelineRequest {
  PipelineRequest(ResponseWriter& w, Request& r) : writer(&w), request(r), requestUri(r.requestUri) {}

  ResponseWriter* writer;  // may be replaced by the response filters
  Request& request;
  std::string requestUri;
  std::string host;
  std::string clientIp;
  RecordPtr record;
  bool headerRecord = false;
  bool defaultWebsite = false;
  store::WebConfigPtr webConfig;  // set before the stages that read it
  std::int64_t portOverride = 0;
  filters::ResponseFilters filters;
};

// Whether the request carries a field named "X-...": the server's own
// signals all are, and most requests carry none, which spares looking for
// each of them by name.
bool hasExtensionFields(const Request& r) {
  for (const http::Header::Field& f : r.header.fields()) {
    if (f.key.size() > 2 && (f.key[0] == 'X' || f.key[0] == 'x') && f.key[1] == '-') return true;
  }
  return false;
}

// Signals that only the server's own stages set; a client's copy must not
// survive to a stage where the server sets none.
void dropInternalHeaders(Request& r) {
  for (std::string_view name : {"X-Torvane-Alias-Prefix", "X-Path-Info", "X-Tunnel-Host", "X-Tunnel-Port", "X-Tunnel-Path"}) {
    r.header.del(name);
  }
}

void setSecurityHeaders(ResponseWriter& w, const Request& r) {
  http::Header& h = w.header();
  // An answer's header is empty when the request arrives, so each field is
  // added without first looking for an earlier value to replace.
  auto put = h.fields().empty() ? &http::Header::add : &http::Header::set;
  (h.*put)("Server", kServerName);
  (h.*put)("X-Content-Type-Options", "nosniff");
  (h.*put)("X-Frame-Options", "SAMEORIGIN");
  (h.*put)("X-XSS-Protection", "1; mode=block");
  (h.*put)("Referrer-Policy", "strict-origin-when-cross-origin");
  if (r.tls) (h.*put)("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

// The Host header up to its first ":", unchanged otherwise.
std::string hostOf(const Request& r) { return r.host.substr(0, r.host.find(':')); }

bool isLoopbackPeer(const Request& r) {
  std::string host, port;
  if (!http::splitHostPort(r.remoteAddr, host, port)) return false;
  if (host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

bool isIpLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The exact record of the host, or one named by a trusted local component in
// "X-Torvane-AppPath" / "X-Torvane-Owner". Any tenant's script can reach
// 127.0.0.1, so the pair is believed only when it is one the server itself
// sends to the tunnel gateway for a registered tunnel domain.
void findExactRecord(PipelineRequest& p, bool extensionFields) {
  Request& r = p.request;
  p.record = store::findDomainRecordCached(p.host);
  if (!extensionFields) return;  // no "X-Torvane-..." pair to read or drop
  std::string appPath(r.header.get("X-Torvane-AppPath"));
  std::string owner(r.header.get("X-Torvane-Owner"));
  r.header.del("X-Torvane-AppPath");
  r.header.del("X-Torvane-Owner");
  if (p.record || appPath.empty() || !isLoopbackPeer(r)) return;
  if (owner.empty()) owner = "root";
  if (!store::isTunnelAppPair(appPath, owner)) return;
  auto record = std::make_shared<DomainRecord>();
  record->Domain = p.host;
  record->AppPath = appPath;
  record->Owner = owner;
  p.record = std::move(record);
  p.headerRecord = true;
}

// The rule set of the site the host names exactly decides compression; a
// record named by the tunnel gateway's headers has none of its own here.
std::shared_ptr<const rewrite::HtaccessConfig> hostSiteRules(const PipelineRequest& p) {
  const DomainRecord* record = p.headerRecord ? nullptr : p.record.get();
  if (record == nullptr) return rewrite::getHtaccessConfig({});
  if (record->AppPath.starts_with('/')) return rewrite::getHtaccessConfig(record->AppPath);
  return rewrite::getHtaccessConfig(joinPath({"/home", record->Owner, record->AppPath}));
}

bool ownerSuspended(const RecordPtr& record) {
  return record && !record->Owner.empty() && record->Owner != "root" && store::isUserSuspended(record->Owner);
}

Task<void> writeChallengeAnswer(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  co_await w.write(body);
}

// A challenge file of the disk directory, read only when the token is a
// single path segment so that no request can read outside it.
std::optional<std::string> readChallengeFile(std::string_view token) {
  if (token.empty() || token.find('/') != std::string_view::npos || token == "." || token == "..") return std::nullopt;
  // Only a regular file answers: a directory of that name is no answer, and
  // a FIFO must not hold the event loop.
  return readRegularFile(std::string(kAcmeChallengeDir) + "/" + std::string(token), kMaxChallengeFileBytes);
}

bool isAcmeChallengePath(std::string_view path) { return path.starts_with(kAcmePrefix); }

// For a path under the challenge prefix; false when no challenge answers it.
Task<bool> serveAcmeChallenge(PipelineRequest& p) {
  const std::string& path = p.request.path;
  if (auto answer = challengeStore().load(path)) {
    logf("[CORE] Serving ACME challenge (memory) for %s: %s", p.host, p.requestUri);
    co_await writeChallengeAnswer(*p.writer, *answer);
    co_return true;
  }
  if (auto answer = readChallengeFile(std::string_view(path).substr(kAcmePrefix.size()))) {
    logf("[CORE] Serving ACME challenge (disk) for %s: %s", p.host, p.requestUri);
    co_await writeChallengeAnswer(*p.writer, *answer);
    co_return true;
  }
  co_return false;
}

// The server's own pages and the panel redirect live under these two prefixes.
bool mayBeReservedPath(std::string_view path) {
  return path.starts_with("/torvane") || path.starts_with("/merovask/");
}

Task<bool> serveReservedPath(PipelineRequest& p) {
  const std::string& path = p.request.path;
  if (path.rfind("/torvane", 0) == 0) {
    std::string_view panel = pipeline::panelHostName();
    std::string target = "https://" + std::string(panel.empty() ? std::string_view(p.host) : panel) + ":4051/";
    co_await http::redirect(*p.writer, p.request, target, 302);
    co_return true;
  }
  if (path == "/merovask/about") {
    co_await pipeline::serveAbout(*p.writer, p.request);
    co_return true;
  }
  if (path == "/merovask/010") {
    co_await pipeline::serve010(*p.writer, p.request, p.host);
    co_return true;
  }
  if (path == "/merovask/404") {
    co_await pipeline::serve404(*p.writer, p.request);
    co_return true;
  }
  co_return false;
}

bool isPanelRequest(const PipelineRequest& p) {
  std::string_view panel = pipeline::panelHostName();
  if (p.headerRecord || panel.empty()) return false;
  return p.host == "localhost" || p.host == "127.0.0.1" || (p.host == panel && !isIpLiteral(p.host));
}

// For a request that isPanelRequest picked; it is always answered.
Task<void> servePanelHost(PipelineRequest& p) {
  const std::string& path = p.request.path;
  if (path.rfind(kAcmePrefix, 0) == 0) {
    if (auto answer = challengeStore().load(path)) {
      logf("[CORE] Serving ACME challenge (panel host) for %s: %s", p.host, p.requestUri);
      co_await writeChallengeAnswer(*p.writer, *answer);
    } else {
      co_await http::replyError(*p.writer, 404, "404 page not found");
    }
    co_return;
  }
  struct stat st {};
  std::string certificate = format("%s/%s/fullchain.pem", kCertsDir, p.host);
  if (p.host == pipeline::panelHostName() && ::stat(certificate.c_str(), &st) == 0) {
    co_await http::redirect(*p.writer, p.request, "https://" + p.host + ":" + std::string(kPanelPort) + p.requestUri, 301);
    co_return;
  }
  co_await proxy::proxyToPanel(*p.writer, p.request, kPanelPort);
}

}  // namespace

std::optional<std::int64_t> pipeline::tunnelPortPrefix(std::string_view label) {
  if (label.empty() || label.front() != 'p') return std::nullopt;
  std::string_view digits = label.substr(1);
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && digits.front() == '-')) return std::nullopt;
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

namespace {

// "www." + name, compared without building that text (this runs on every request).
bool isWwwFormOf(std::string_view longer, std::string_view name) {
  return longer.size() == name.size() + 4 && equalsIgnoreCase(longer.substr(0, 4), "www.") &&
         equalsIgnoreCase(longer.substr(4), name);
}

}  // namespace

bool pipeline::hostMatchesDomain(std::string_view host, std::string_view domain) {
  if (equalsIgnoreCase(host, domain) || isWwwFormOf(host, domain) || isWwwFormOf(domain, host)) return true;
  // A name below the domain: "." + domain ends the host.
  return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
         equalsIgnoreCase(host.substr(host.size() - domain.size()), domain);
}

namespace {

// "p8080.tun.example.com" reaches the tunnel domain tun.example.com on port 8080.
void findPortPrefixedTunnel(PipelineRequest& p) {
  if (p.record) return;
  std::size_t firstDot = p.host.find('.');
  if (firstDot == std::string::npos || p.host.find('.', firstDot + 1) == std::string::npos) return;
  std::optional<std::int64_t> port = pipeline::tunnelPortPrefix(std::string_view(p.host).substr(0, firstDot));
  if (!port) return;
  RecordPtr tunnel = store::findDomainRecordCached(std::string_view(p.host).substr(firstDot + 1));
  if (tunnel && tunnel->ServiceType == "tunnel_proxy") {
    p.record = tunnel;
    p.portOverride = *port;
  }
}

bool isTunnelService(std::string_view serviceType) {
  return serviceType == "tunnel_proxy" || serviceType == "web_tunnel_proxy";
}

bool forwardsToTunnel(const DomainRecord& record) {
  return isTunnelService(record.ServiceType) && !record.TunnelTarget.empty();
}

bool forwardsToUpstream(const DomainRecord& record) {
  return record.ServiceType == "proxy" && !record.AppPath.empty();
}

bool hasForwardingService(const RecordPtr& record) {
  return record && (forwardsToTunnel(*record) || forwardsToUpstream(*record));
}

// A tunnel domain goes to the tunnel gateway, a "proxy" domain to the
// upstream its AppPath names (when that forms a URL; otherwise it is served
// as an ordinary site).
Task<bool> forwardByServiceType(PipelineRequest& p) {
  const DomainRecord& record = *p.record;
  if (forwardsToTunnel(record)) {
    std::int64_t port = p.portOverride > 0 ? p.portOverride : record.TunnelPort;
    bool answered = co_await proxy::handleTunnelProxyDomain(*p.writer, p.request, p.host, record.TunnelTarget,
                                                            record.AppPath, record.Owner, port);
    co_return answered;
  }
  if (forwardsToUpstream(record)) {
    bool answered = co_await proxy::proxyToDomainUpstream(*p.writer, p.request, record.AppPath);
    co_return answered;
  }
  co_return false;
}

// Hosts without a record that the panel routes to the tunnel gateway; a
// host in both buckets takes the tunnel route.
Task<bool> forwardGatewayRoute(PipelineRequest& p) {
  if (co_await proxy::handleTunnelProxy(*p.writer, p.request, p.host)) co_return true;
  bool answered = co_await proxy::handleOProxyRoute(*p.writer, p.request, p.host);
  co_return answered;
}

void findFallbackRecord(PipelineRequest& p) {
  if (p.record) return;
  p.record = store::findDomainRecordRecursive(p.host);
  if (p.record || p.webConfig->default_domain.empty()) return;
  p.record = store::findDomainRecordCached(p.webConfig->default_domain);
  if (p.record) {
    p.defaultWebsite = true;
    logf("[CORE] Using default fallback website: %s (for unknown host %s)", p.webConfig->default_domain, p.host);
  }
}

bool hostMatchesRecord(const PipelineRequest& p) {
  return p.defaultWebsite || pipeline::hostMatchesDomain(p.host, p.record->Domain) || p.record->HasAliases;
}

Task<void> runStages(PipelineRequest& p) {
  Request& r = p.request;
  bool extensionFields = hasExtensionFields(r);
  if (extensionFields) dropInternalHeaders(r);
  setSecurityHeaders(*p.writer, r);
  p.host = hostOf(r);
  p.clientIp = blocker::extractClientIP(r);

  findExactRecord(p, extensionFields);
  activity::reportRequestActivity(p.record ? p.record->Owner : "", p.clientIp, r.method, p.host, p.requestUri);

  if (ownerSuspended(p.record)) {
    co_await pipeline::serveSuspended(*p.writer, r);
    co_return;
  }
  // Each step below is entered only when the request is one it may answer.
  if (isAcmeChallengePath(r.path)) {
    if (co_await serveAcmeChallenge(p)) co_return;
  }

  p.webConfig = store::getWebConfig();
  std::shared_ptr<const rewrite::HtaccessConfig> siteRules = hostSiteRules(p);
  p.writer = &p.filters.install(*p.writer, r, {siteRules->Global.Gzip, p.webConfig->gzip_enabled, p.webConfig->additional_html});

  if (mayBeReservedPath(r.path)) {
    if (co_await serveReservedPath(p)) co_return;
  }
  if (isPanelRequest(p)) {
    co_await servePanelHost(p);
    co_return;
  }

  const RecordPtr exact = p.record;
  findPortPrefixedTunnel(p);
  if (hasForwardingService(p.record)) {
    if (co_await forwardByServiceType(p)) co_return;
  }
  if (!p.record) {
    if (co_await forwardGatewayRoute(p)) co_return;
  }
  findFallbackRecord(p);
  // A tunnel domain's AppPath holds the application behind the tunnel, which
  // only the tunnel gateway may serve (it names the site back in
  // "X-Torvane-AppPath"); reached any other way (www. or parent fall-back, the
  // default website, no tunnel target) it is no site of its own.
  if (!p.record || isTunnelService(p.record->ServiceType)) {
    co_await pipeline::serve010(*p.writer, r, p.host);
    co_return;
  }
  // A suspended site must not be reachable under another name either.
  if (p.record != exact && ownerSuspended(p.record)) {
    co_await pipeline::serveSuspended(*p.writer, r);
    co_return;
  }
  // Asked here, so that the many requests that pass await nothing for it.
  if (blocker::trackIpBlockerRequest(p.clientIp, p.host, r.path, p.record->Owner)) {
    co_await blocker::answerBlockedRequest(*p.writer, p.clientIp, p.host, r.path);
    co_return;
  }

  if (!hostMatchesRecord(p)) {
    logf("[SECURITY] Potential Host Header Injection: %s vs %s", p.host, p.record->Domain);
    co_await http::replyError(*p.writer, 400, "Invalid Host Header");
    co_return;
  }
  co_await pipeline::serveDocumentRoot(*p.writer, r, *p.record, p.host, p.requestUri);
}

// The text of the failure being handled; called only inside a catch block.
std::string currentFailureText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what()[0] ? std::string(e.what()) : std::string("unknown failure");
  } catch (...) {
    return "unknown failure";
  }
}

// Turns a failure anywhere in the stages into a log line and a 500 answer
// when nothing was sent yet; a started answer is cut off instead, so that
// the client cannot take it for a whole one. It writes to the server's own
// writer: the filters have finished by then and hold nothing back.
Task<void> recoverFromFailure(ResponseWriter& w, const std::string& what) {
  logf("[PANIC] Recovered from: %v", what);
  if (w.discardUnsent()) {
    co_await http::replyError(w, 500, "Internal Server Error");
  } else {
    w.abort();
  }
}

}  // namespace

// The steps are awaited here rather than through a helper that catches for
// them: a frame fewer for each on every request.
Task<void> virtualHostHandler(ResponseWriter& w, Request& r) {
  PipelineRequest p(w, r);
  std::string failure;
  try {
    co_await runStages(p);
  } catch (...) {
    failure = currentFailureText();
  }
  // The filters finish whichever stage ended the request, a failed one included.
  try {
    co_await p.filters.finish();
  } catch (...) {
    if (failure.empty()) failure = currentFailureText();
  }
  if (!failure.empty()) co_await recoverFromFailure(w, failure);
}

}  // namespace torvane
