// Document-root serving: a request that resolved to a site is answered from
// the site's own files. The steps run in this order, each either answering
// or passing on: dot segments refused, a path alias, the document root and
// the body limit, the site's rules, the static fast path, the request log
// line, the dot-file policy, the traversal guard, a PHP script in the path,
// then by what the path names: a directory (index file or listing), nothing
// (the not-found page), or a file (PHP or file sending).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/log_parts.hpp"
#include "core/path_status.hpp"
#include "core/thread_spares.hpp"
#include "http/http.hpp"
#include "php/php.hpp"
#include "pipeline/docroot_listing.hpp"
#include "pipeline/internal.hpp"
#include "proxy/proxy.hpp"
#include "rewrite/rewrite.hpp"
#include "store/store.hpp"

namespace torvane::pipeline {
namespace {

using http::Request;
using http::ResponseWriter;
using http::Task;
using store::DomainRecord;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::int64_t kDefaultBodyLimitMB = 50;
constexpr std::string_view kAllowDotfileHeader = "X-Torvane-Allow-Dotfile";

// Working values of one request; nothing outlives it.
struct SiteRequest {
  SiteRequest(ResponseWriter& w, Request& r, const DomainRecord& record, std::string_view host)
      : w(w), r(r), record(record), host(host), appPath(record.AppPath) {}

  ResponseWriter& w;
  Request& r;
  const DomainRecord& record;
  std::string_view host;
  std::string_view appPath;  // the record's, or an alias target's held in aliasAppPath
  std::string aliasAppPath;
  PooledPathText documentRootText;
  std::string& documentRoot = documentRootText.item;
  std::shared_ptr<const rewrite::HtaccessConfig> rules;
  http::FileAccessPolicy access;
  PooledPathText fullPathText;
  std::string& fullPath = fullPathText.item;  // of the URL path as the rules left it
  std::shared_ptr<const PathStatus> target;  // what fullPath names, read once for every step
  bool rulesRan = false;  // whether any of the site's rules were run (only they set the dot-file switch)
};

// Whether any "/"-separated segment of the path satisfies the test.
template <class Test>
bool anySegment(std::string_view path, Test test) {
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = path.find('/', begin);
    if (test(path.substr(begin, end == std::string_view::npos ? path.npos : end - begin))) return true;
    if (end == std::string_view::npos) return false;
    begin = end + 1;
  }
}

// "." or ".." as a segment. Refused before aliases and rules look at the
// path: /x/../admin/setup.php would otherwise pass a rule on ^admin and then
// run as the cleaned script.
bool hasDotSegment(std::string_view path) {
  return anySegment(path, [](std::string_view s) { return s == "." || s == ".."; });
}

// A segment that names a hidden file or directory (".env", ".git").
bool hasDotFileSegment(std::string_view path) {
  return anySegment(path, [](std::string_view s) { return s.starts_with('.') && s != "." && s != ".."; });
}

// The home of a site's owner, against which relative alias targets resolve;
// "root" stands for the machine's own sites under /home.
std::string aliasBase(std::string_view owner) {
  return owner == "root" ? std::string("/home") : joinPath({"/home", owner});
}

// An owner name that is one plain path element, so that "/home/<owner>" is
// that owner's home and nothing wider.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// ---- aliases --------------------------------------------------------------------

struct AliasMatch {
  std::string prefix;
  std::string target;
  std::string rest;  // the path after the prefix, always beginning with "/"
};

// /app matches /app, /app/ and /app/x, but not /apple.
bool aliasPrefixMatches(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// The longest matching prefix wins; two prefixes of one length cannot both match.
std::optional<AliasMatch> findAlias(const std::map<std::string, std::string>& aliases, std::string_view path) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : aliases) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* entry : entries) {
    if (!aliasPrefixMatches(entry->first, path)) continue;
    std::string rest(path.substr(entry->first.size()));
    if (!rest.starts_with('/')) rest.insert(0, "/");
    return AliasMatch{entry->first, entry->second, std::move(rest)};
  }
  return std::nullopt;
}

// Applies the site's alias table (for a record that has one); true when the
// request has been answered.
Task<bool> applyAlias(SiteRequest& s) {
  auto match = findAlias(s.record.Aliases, s.r.path);
  if (!match) co_return false;
  // An upstream target that forms no URL is read as a directory name.
  if (proxy::isUpstreamAliasTarget(match->target)) {
    if (co_await proxy::proxyToAliasUpstream(s.w, s.r, match->prefix, match->target, match->rest)) co_return true;
  }
  s.aliasAppPath = match->target.starts_with('/') ? match->target : joinPath({aliasBase(s.record.Owner), match->target});
  s.appPath = s.aliasAppPath;
  s.r.path = match->rest;
  s.r.header.set("X-Torvane-Alias-Prefix", match->prefix);
  co_return false;
}

// ---- the site ------------------------------------------------------------------

// A path that cleaning leaves as it is: absolute, without empty, "." or
// ".." segments, and without a trailing "/" unless it is the root.
bool isCleanAbsolute(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.size() == 1) return true;
  if (path.ends_with('/')) return false;
  return !anySegment(path.substr(1), [](std::string_view s) { return s.empty() || s == "." || s == ".."; });
}

// An absolute app path is the root as written (cleaned once, so that
// "/srv/site/" and "/srv/site" guard alike); a relative one lies in the
// owner's home. Either way the root is a clean absolute path. Written into `out`, whose room serves again: every request
// forms it, and most paths need no cleaning.
void formDocumentRoot(std::string& out, std::string_view appPath, std::string_view owner) {
  if (appPath.starts_with('/')) {
    if (isCleanAbsolute(appPath)) {
      out.assign(appPath);
    } else {
      out = cleanPath(appPath);
    }
    return;
  }
  if (isPlainName(owner) && !appPath.empty() && !appPath.ends_with('/') &&
      !anySegment(appPath, [](std::string_view s) { return s.empty() || s == "." || s == ".."; })) {
    out.assign("/home/").append(owner).append("/").append(appPath);
    return;
  }
  out = joinPath({"/home", owner, appPath});
}

}  // namespace

// The root formed last on this thread and what it was formed from: a loop
// serves the same few sites again and again, and the root depends on the
// two texts alone, so a repeat is compared instead of formed.
void setDocumentRoot(std::string& out, std::string_view appPath, std::string_view owner) {
  struct LastRoot {
    std::string appPath, owner, root;
    bool set = false;
  };
  thread_local LastRoot last;
  if (last.set && last.appPath == appPath && last.owner == owner) {
    out.assign(last.root);
    return;
  }
  formDocumentRoot(out, appPath, owner);
  last.appPath.assign(appPath);
  last.owner.assign(owner);
  last.root.assign(out);
  last.set = true;
}

namespace {

// Tenants' files are sent only when they really lie in the document root or
// the owner's home, so that a link to /etc/shadow serves nothing.
http::FileAccessPolicy accessPolicyOf(const DomainRecord& record, const std::string& documentRoot) {
  if (record.Owner == "root") return {};
  http::FileAccessPolicy policy{true, {documentRoot}};
  if (isPlainName(record.Owner)) policy.allowedRoots.push_back(joinPath({"/home", record.Owner}));
  return policy;
}

void limitRequestBody(Request& r, const rewrite::HtaccessConfig& rules) {
  std::int64_t mb = rules.Global.MaxBodySizeMB >= 1 ? rules.Global.MaxBodySizeMB : kDefaultBodyLimitMB;
  std::uint64_t limit = static_cast<std::uint64_t>(mb) > UINT64_MAX / kMiB ? UINT64_MAX : static_cast<std::uint64_t>(mb) * kMiB;
  r.limitBody(limit);
}

// The document root joined with the URL path cleaned as if it stood at
// "/": it cannot leave the root. Written into the request's own text. The
// root is clean and absolute already (setDocumentRoot forms it so).
void setFullPath(SiteRequest& s) {
  const std::string& path = s.r.path;
  if (s.documentRoot.size() > 1 && path.size() > 1 && isCleanAbsolute(path)) {
    s.fullPath.assign(s.documentRoot).append(path);
    return;
  }
  s.fullPath = joinPath({s.documentRoot, path.starts_with('/') ? cleanPath(path) : cleanPath("/" + path)});
}

// Images, styles and scripts: by far the most requests, sent after a single status call.
bool isStaticAssetPath(std::string_view path) {
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  for (std::string_view known : {".css", ".js", ".jpg", ".jpeg", ".png", ".webp", ".gif", ".ico"}) {
    if (equalsIgnoreCase(ext, known)) return true;
  }
  return false;
}

std::vector<std::string> indexNamesOf(const rewrite::HtaccessConfig& rules) {
  if (!rules.Global.DefaultIndex.empty()) return rules.Global.DefaultIndex;
  return {"index.php", "index.html"};
}

// ---- the steps -----------------------------------------------------------------

// Sends the full path, through the descriptor already open on it when there
// is one. Not a coroutine of its own (a frame fewer for every file sent): the
// task refers only to what the request's values hold.
Task<void> sendTarget(SiteRequest& s) {
  if (s.target->fd() >= 0 && s.target->exists()) {
    return http::serveOpenFile(s.w, s.r, s.target->fd(), s.target->info(), s.fullPath, s.access);
  }
  return http::serveFile(s.w, s.r, s.fullPath, s.access);
}

bool isStaticAsset(const SiteRequest& s) {
  return isStaticAssetPath(s.r.path) && s.target->exists() && !s.target->isDirectory();
}

// Takes the rules' dot-file switch out of the answer: it is for this server only.
void dropDotFileSwitch(SiteRequest& s) {
  if (s.rulesRan) s.w.header().del(kAllowDotfileHeader);
}

// Not a coroutine: the task sends the file.
Task<void> serveStaticAsset(SiteRequest& s) {
  logJoined({"[STATIC] Serving: ", s.r.path});
  dropDotFileSwitch(s);
  return sendTarget(s);
}

// Takes the rules' dot-file switch out of the answer (it is for this server
// only) and tells whether the path names a hidden file that stays refused.
bool dotFileRefused(SiteRequest& s) {
  // The switch is read only for a path that names a hidden file (few do).
  bool refused = hasDotFileSegment(s.r.path) && !s.r.path.starts_with("/.well-known/") &&
                 s.w.header().get(kAllowDotfileHeader) != "true";
  dropDotFileSwitch(s);
  return refused;
}

Task<void> refuseDotFile(SiteRequest& s) {
  co_await http::replyText(s.w, 403, "Access denied: dot-files are restricted for security.");
  logf("[SECURITY] Blocked dot-file access: %s%s", s.host, s.r.path);
}

Task<void> refuseTraversal(SiteRequest& s) {
  logf("[SECURITY] Path traversal attempt blocked: %s (DocRoot: %s)", s.r.path, s.documentRoot);
  co_await http::replyText(s.w, 403, "Forbidden: Invalid path");
}

// The script a path names and what follows it; nothing without a ".php"
// segment, which most requests lack, so they are spared the look-up.
php::ScriptSplit scriptOf(std::string_view path, const std::string& documentRoot) {
  if (path.find(".php") == std::string_view::npos) return {};
  return php::extractPHPFileAndPathInfo(path, documentRoot);
}

// The split is held by value: the caller's copy is gone when this runs.
Task<void> serveScriptInPath(SiteRequest& s, php::ScriptSplit split) {
  if (!split.pathInfo.empty()) s.r.header.set("X-Path-Info", split.pathInfo);
  co_await php::proxyPHP(s.w, s.r, s.record, s.documentRoot, split.scriptPath);
}

// A file, an index file found in a directory, or a path whose status could
// not be read: PHP scripts go to the PHP gateway (never sent as source),
// everything else is sent. An empty indexPath stands for the full path itself.
Task<void> serveWorkingPath(SiteRequest& s, const std::string& workingPath, const std::string& indexPath) {
  php::ScriptSplit split = scriptOf(workingPath, s.documentRoot);
  if (!split.scriptPath.empty()) {
    co_await php::proxyPHP(s.w, s.r, s.record, s.documentRoot, split.scriptPath);
  } else if (workingPath.ends_with(".php")) {
    co_await php::proxyPHP(s.w, s.r, s.record, s.documentRoot, workingPath);
  } else if (indexPath.empty()) {
    co_await sendTarget(s);
  } else {
    co_await http::serveFile(s.w, s.r, indexPath, s.access);
  }
}

// The first index name that is an existing file in the directory.
std::optional<std::string> findIndexName(const rewrite::HtaccessConfig& rules, const std::string& directory) {
  for (const std::string& name : indexNamesOf(rules)) {
    // Shared with the PHP script lookup; an index script is never opened.
    auto status = pathStatusThisTurn(joinPath({directory, name}), needOfServedPath(name));
    if (status->exists() && !status->isDirectory()) return name;
  }
  return std::nullopt;
}

Task<void> serveListing(SiteRequest& s, const std::string& directory) {
  DirectoryListing listing = readDirectoryListing(directory, s.access);
  if (listing.outcome == ListingOutcome::OutsideAllowedRoots) {
    co_await http::replyError(s.w, 403, "403 Forbidden");
  } else if (listing.outcome == ListingOutcome::Listed) {
    s.w.header().set("Content-Type", "text/html; charset=utf-8");
    s.w.writeHeader(200);
    co_await s.w.write(renderDirectoryListing(s.r.path, listing.entries));
  } else {
    co_await http::replyText(s.w, 403, "Directory listing denied");
  }
}

// A directory: its first index file, else its listing when the site allows
// one. A directory asked for without a trailing "/" gets the same, unredirected.
Task<void> serveDirectory(SiteRequest& s, const std::string& fullPath) {
  std::optional<std::string> index = findIndexName(*s.rules, fullPath);
  if (index) {
    std::string workingPath = joinPath({s.r.path, *index});
    std::string indexPath = joinPath({s.documentRoot, workingPath});
    co_await serveWorkingPath(s, workingPath, indexPath);
  } else if (s.rules->Global.DirectoryListing) {
    co_await serveListing(s, fullPath);
  } else {
    co_await http::replyText(s.w, 403, "Directory listing denied");
  }
}

// Not a coroutine (a frame fewer for every file sent): it picks the task,
// which refers only to what the request's values hold.
Task<void> serveByKind(SiteRequest& s) {
  static const std::string noIndexPath;
  if (s.target->isDirectory()) return serveDirectory(s, s.fullPath);
  if (s.target->missing()) return serve404(s.w, s.r);
  // A file, or a status unreadable for another reason (permissions): the
  // PHP gateway or the file sending reports what it finds. A path without
  // ".php" names no script, so it is sent.
  if (s.r.path.find(".php") == std::string::npos) return sendTarget(s);
  return serveWorkingPath(s, s.r.path, noIndexPath);
}

// The steps after the site's rules, each entered only when it answers the
// request. Not a coroutine: it picks the task of the step that answers, so
// that the caller's frame holds one awaiter for them all.
Task<void> answerFromSite(SiteRequest& s, std::string_view host, std::string_view requestUri) {
  if (isStaticAsset(s)) return serveStaticAsset(s);
  logJoined({"[CORE] Request: ", s.r.method, " ", host, requestUri, " (from ", s.r.remoteAddr, ")"});
  if (dotFileRefused(s)) return refuseDotFile(s);
  if (!isWithin(s.fullPath, s.documentRoot)) return refuseTraversal(s);
  if (php::ScriptSplit split = scriptOf(s.r.path, s.documentRoot); !split.scriptPath.empty()) {
    return serveScriptInPath(s, std::move(split));
  }
  return serveByKind(s);
}

}  // namespace

http::Task<void> serveDocumentRoot(http::ResponseWriter& w, http::Request& r, const store::DomainRecord& record,
                                   std::string_view host, std::string_view requestUri) {
  if (hasDotSegment(r.path)) {
    co_await http::replyError(w, 400, "invalid URL path");
    co_return;
  }
  SiteRequest s(w, r, record, host);
  if (record.HasAliases) {
    if (co_await applyAlias(s)) co_return;
  }
  setDocumentRoot(s.documentRoot, s.appPath, record.Owner);
  s.rules = rewrite::getHtaccessConfig(s.documentRoot);
  s.access = accessPolicyOf(record, s.documentRoot);
  limitRequestBody(r, *s.rules);

  // The site's rules may answer the request, or change its path and the
  // response headers for the steps below; most sites have none to run.
  const boost::asio::any_io_executor& executor = co_await boost::asio::this_coro::executor;
  if (rewrite::siteRulesMayApply(r, s.documentRoot, *s.rules, executor)) {
    s.rulesRan = true;
    if (co_await rewrite::applySiteRules(w, r, s.documentRoot)) co_return;
  }
  setFullPath(s);
  s.target = pathStatusThisTurn(s.fullPath, executor, needOfServedPath(s.fullPath));
  co_await answerFromSite(s, host, requestUri);
}

}  // namespace torvane::pipeline
