// Rule evaluation: which rules of a directory match a request, in what
// order their actions run, and which directories' rules a request meets.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <re2/re2.h>

#include <cerrno>
#include <utility>

#include "blocker/blocker.hpp"
#include "core/path_status.hpp"
#include "core/thread_spares.hpp"
#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

namespace torvane::rewrite {
namespace {

using http::Request;

std::string_view hostWithoutPort(const Request& r) {
  std::string_view host = r.host;
  return host.substr(0, host.find(':'));
}

// A regular-expression condition: the pattern found anywhere in `subject`.
ConditionResult searchCondition(std::string_view pattern, std::string_view subject, bool logCompileError) {
  auto re = detail::compiledPattern(pattern);
  if (!re->ok()) {
    if (logCompileError) logf("[DEBUG] Regex compile error for '%s': %v", pattern, re->error());
    return {};
  }
  ConditionResult result;
  result.holds = detail::search(*re, subject, result.captures);
  return result;
}

// The file-system status of `path` following links: 0 when it holds, else the errno.
int statusOf(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0 ? 0 : errno; }

enum class FileTest { File, Dir, Exists, NotExists, NotFile, NotDir };

bool fileTest(FileTest test, const std::string& path) {
  struct stat info {};
  int error = statusOf(path, info);
  if (error != 0 && error != ENOENT) return false;  // permission and the like: every test fails
  bool exists = error == 0;
  bool dir = exists && S_ISDIR(info.st_mode);
  switch (test) {
    case FileTest::File: return exists && !dir;
    case FileTest::Dir: return dir;
    case FileTest::Exists: return exists;
    case FileTest::NotExists: return !exists;
    case FileTest::NotFile: return !exists || dir;
    case FileTest::NotDir: return !exists || !dir;
  }
  return false;
}

// path_regex: the path without its leading "/", then relative to the rule
// file's directory, then the whole path; the first search that matches decides.
ConditionResult evalPathRegex(const Request& r, std::string_view appPath, std::string_view dir,
                              const std::string& pattern) {
  auto re = detail::compiledPattern(pattern);
  if (!re->ok()) return {};
  ConditionResult result;
  std::string_view path = r.path;
  std::string_view trimmed = path.starts_with('/') ? path.substr(1) : path;
  result.holds = detail::search(*re, trimmed, result.captures);
  if (result.holds) return result;

  std::string_view relative = dir;
  if (relative.starts_with(appPath)) relative.remove_prefix(appPath.size());
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (!relative.empty()) {
    std::string_view inDir = trimmed;
    if (inDir.starts_with(relative)) inDir.remove_prefix(relative.size());
    if (inDir.starts_with('/')) inDir.remove_prefix(1);
    result.holds = detail::search(*re, inDir, result.captures);
    if (result.holds) return result;
  }
  result.holds = detail::search(*re, path, result.captures);
  return result;
}

// filename_regex: the last segment of the path (a <Files> block).
ConditionResult evalFileNameRegex(const Request& r, const std::string& pattern) {
  auto re = detail::compiledPattern(pattern);
  if (!re->ok()) return {};
  std::string_view path = r.path;
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  ConditionResult result;
  result.holds = detail::search(*re, name, result.captures);
  return result;
}

bool ipIn(const Request& r, const AnyValue& value) {
  const AnyValue::List* list = value.list();
  if (!list) return false;
  const std::string client = blocker::extractClientIP(r);
  for (const AnyValue& item : *list) {
    if (const std::string* text = item.text(); text && *text == client) return true;
  }
  return false;
}

std::string_view schemeOf(const Request& r) {
  return r.tls || r.header.get("X-Forwarded-Proto") == "https" ? "https" : "http";
}

ConditionResult evalFileCondition(FileTest test, bool withKey, const Request& r, std::string_view appPath,
                                  const Condition& c) {
  if (!isConditionTrue(c.Value)) return {};
  std::string path = withKey ? r.path + c.Key : r.path;
  return {fileTest(test, joinPath({appPath, path})), {}};
}

ConditionResult evalByType(const Request& r, std::string_view appPath, std::string_view dir, const Condition& c) {
  const std::string& type = c.Type;
  const std::string value = c.Value.toText();
  if (type == "always") return {isConditionTrue(c.Value), {}};
  if (type == "protocol") return {value == schemeOf(r), {}};
  if (type == "host_equals") return {hostWithoutPort(r) == value, {}};
  if (type == "host_contains") return {r.host.find(value) != std::string::npos, {}};
  if (type == "host_regex") return searchCondition(value, hostWithoutPort(r), true);
  if (type == "ip_in") return {ipIn(r, c.Value), {}};
  if (type == "ua_regex") return searchCondition(value, r.header.get("User-Agent"), false);
  if (type == "referer_regex") return {searchCondition(value, r.header.get("Referer"), false).holds, {}};
  if (type == "referer_regex_nocase") {
    return {searchCondition("(?i)" + value, r.header.get("Referer"), false).holds, {}};
  }
  if (type == "query_regex") return {searchCondition(value, r.rawQuery, false).holds, {}};
  if (type == "header_contains") return {r.header.get(c.Key).find(value) != std::string_view::npos, {}};
  if (type == "path_prefix") return {r.path.starts_with(value), {}};
  if (type == "uri_contains") return {r.path.find(value) != std::string::npos, {}};
  if (type == "path_regex") return evalPathRegex(r, appPath, dir, value);
  if (type == "filename_regex") return evalFileNameRegex(r, value);
  if (type == "file_exists") return evalFileCondition(FileTest::File, false, r, appPath, c);
  if (type == "dir_exists") return evalFileCondition(FileTest::Dir, false, r, appPath, c);
  if (type == "path_exists") return evalFileCondition(FileTest::Exists, false, r, appPath, c);
  if (type == "path_not_exists") return evalFileCondition(FileTest::NotExists, false, r, appPath, c);
  if (type == "path_file_exists") return evalFileCondition(FileTest::File, true, r, appPath, c);
  if (type == "path_dir_exists") return evalFileCondition(FileTest::Dir, true, r, appPath, c);
  if (type == "path_not_file") return evalFileCondition(FileTest::NotFile, true, r, appPath, c);
  if (type == "path_not_dir") return evalFileCondition(FileTest::NotDir, true, r, appPath, c);
  return {};
}

enum class RuleFilter { All, DenyOnly };

http::Task<bool> applyRules(http::ResponseWriter& w, Request& r, std::string_view appPath, std::string_view dir,
                            RuleFilter filter) {
  std::shared_ptr<const HtaccessConfig> config = getHtaccessConfig(dir);
  for (const Rule& rule : config->Rules) {
    if (filter == RuleFilter::DenyOnly && rule.Action.Type != "deny") continue;
    logf("[DEBUG] Checking rule: %s", rule.Name);
    RuleMatch match = checkConditions(r, rule.Conditions, appPath, dir);
    if (!match.matched) continue;
    logf("[Htaccess] MATCHED rule: %s", rule.Name);
    logf("[Htaccess] Request %s %s matched rule (%s): %s", r.method, r.path, dir, rule.Name);
    if (co_await executeAction(w, r, appPath, dir, rule.Action, match.ruleCaptures, match.conditionCaptures)) {
      co_return true;
    }
    if (rule.StopOnMatch) break;
    if (rule.Action.Type == "rewrite" && rule.Action.Last) break;
  }
  co_return false;
}

// The segments of a path, without empty ones.
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) out.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// The deny rules of every directory along the path, the document root
// included when `skip` is empty; `skip` names a directory whose rules all ran
// already. The path is taken in clean form, so the walk stays inside the
// document root.
http::Task<bool> applyDenyRules(http::ResponseWriter& w, Request& r, std::string_view documentRoot,
                                std::string_view path, std::string_view skip) {
  if (skip.empty() && co_await applyRules(w, r, documentRoot, documentRoot, RuleFilter::DenyOnly)) co_return true;
  const std::string clean = cleanPath("/" + std::string(path));
  std::string dir(documentRoot);
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::string_view segment : segmentsOf(clean)) {
    dir = joinPath({dir, segment});
    // Shared with the document-root step, which reads the same path next
    // and needs of it what it needs.
    if (!pathStatusThisTurn(dir, executor, needOfServedPath(dir))->isDirectory()) break;
    if (dir == skip) continue;
    if (co_await applyRules(w, r, documentRoot, dir, RuleFilter::DenyOnly)) co_return true;
  }
  co_return false;
}

// The leading part of the path that names an existing file, when the path
// goes on after it; nothing otherwise.
std::optional<std::string> fileBeforePathInfo(std::string_view documentRoot, std::string_view path) {
  // No "/" past the first byte: one segment at most, whatever cleaning makes
  // of it. Most requests are of this kind and are spared forming the text.
  if (path.find('/', 1) == std::string_view::npos) return std::nullopt;
  const std::string clean = cleanPath("/" + std::string(path));
  if (clean.rfind('/') == 0) return std::nullopt;  // a single segment: nothing can follow a file
  const auto segments = segmentsOf(clean);
  std::string dir(documentRoot), prefix;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    dir = joinPath({dir, segments[i]});
    prefix += "/";
    prefix += segments[i];
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode)) return prefix;
  }
  return std::nullopt;
}

}  // namespace

bool isConditionTrue(const AnyValue& value) {
  if (const bool* b = value.boolean()) return *b;
  if (const std::string* text = value.text()) {
    const std::string lower = toLower(*text);
    return lower == "true" || lower == "yes" || lower == "1" || lower.empty();
  }
  return false;
}

ConditionResult evalCondition(const Request& r, std::string_view appPath, std::string_view dir,
                              const Condition& condition) {
  ConditionResult result = evalByType(r, appPath, dir, condition);
  if (condition.Negated) result.holds = !result.holds;
  return result;
}

RuleMatch checkConditions(const Request& r, const std::vector<Condition>& conditions, std::string_view appPath,
                          std::string_view dir) {
  RuleMatch match;
  std::size_t at = 0;
  while (at < conditions.size()) {
    const Condition& first = conditions[at];
    if (first.IsOR) {
      // Every member is evaluated; the captures are those of the last one that held.
      bool anyHeld = false;
      Captures groupCaptures;
      for (;;) {
        const Condition& member = conditions[at];
        ConditionResult result = evalCondition(r, appPath, dir, member);
        if (result.holds) {
          anyHeld = true;
          groupCaptures = std::move(result.captures);
        }
        ++at;
        if (!member.IsOR || at == conditions.size()) break;
      }
      if (!anyHeld) {
        logf("[DEBUG] OR Group Condition failed: first type=%s val=%v", first.Type, first.Value.toText());
        return {};
      }
      match.conditionCaptures = std::move(groupCaptures);
      continue;
    }
    ConditionResult result = evalCondition(r, appPath, dir, first);
    if (!result.holds) {
      logf("[DEBUG] Condition failed: type=%s val=%v", first.Type, first.Value.toText());
      return {};
    }
    (first.IsRulePattern ? match.ruleCaptures : match.conditionCaptures) = std::move(result.captures);
    ++at;
  }
  match.matched = true;
  return match;
}

http::Task<bool> applyHtaccessRules(http::ResponseWriter& w, Request& r, std::string_view appPath,
                                    std::string_view dir) {
  co_return co_await applyRules(w, r, appPath, dir, RuleFilter::All);
}

namespace {

// The document root and a first path segment joined as joinPath would,
// into `out`: every request forms it, and a root without dot, empty or
// trailing segments joined with a plain name needs no cleaning.
// An absolute root other than "/", without a trailing "/" and with no
// segment that is empty or begins with ".": one pass over its slashes.
bool isPlainRoot(std::string_view root) {
  if (root.size() < 2 || root.front() != '/' || root.back() == '/') return false;
  for (std::size_t slash = 0; slash != std::string_view::npos; slash = root.find('/', slash + 1)) {
    if (root[slash + 1] == '/' || root[slash + 1] == '.') return false;  // a slash is never last
  }
  return true;
}

void joinFirstLevel(std::string& out, std::string_view documentRoot, std::string_view segment) {
  if (isPlainRoot(documentRoot) && segment != ".") {
    out.assign(documentRoot).append("/").append(segment);
    return;
  }
  out = joinPath({documentRoot, segment});
}

// The directory the path's first segment would name, into `out`; left
// empty when there is none to look at.
void setFirstLevel(std::string& out, std::string_view documentRoot, std::string_view path) {
  if (path.empty() || path == "/") return;
  std::string_view rest = path.substr(path.starts_with('/') ? 1 : 0);
  std::string_view segment = rest.substr(0, rest.find('/'));
  if (!segment.empty() && segment != "..") joinFirstLevel(out, documentRoot, segment);
}

}  // namespace

bool siteRulesMayApply(const Request& r, std::string_view documentRoot, const HtaccessConfig& rootRules,
                       const boost::asio::any_io_executor& executor) {
  if (!rootRules.Rules.empty()) return true;
  // A second "/" past the first byte: deeper directories and a file before
  // path info are left to applySiteRules, which reads them once.
  if (r.path.find('/', 1) != std::string::npos) return true;
  PooledPathText firstLevelText;
  std::string& firstLevel = firstLevelText.item;
  setFirstLevel(firstLevel, documentRoot, r.path);
  return !firstLevel.empty() && firstLevel != documentRoot &&
         pathStatusThisTurn(firstLevel, executor, needOfServedPath(firstLevel))->isDirectory();
}

http::Task<bool> applySiteRules(http::ResponseWriter& w, Request& r, std::string_view documentRoot) {
  if (co_await applyRules(w, r, documentRoot, documentRoot, RuleFilter::All)) co_return true;

  // The directory named by the first segment: all of its rules.
  PooledPathText firstLevelText;
  std::string& firstLevel = firstLevelText.item;
  setFirstLevel(firstLevel, documentRoot, r.path);
  if (!firstLevel.empty() && firstLevel != documentRoot &&
      pathStatusThisTurn(firstLevel, co_await boost::asio::this_coro::executor, needOfServedPath(firstLevel))
          ->isDirectory()) {
    if (co_await applyRules(w, r, documentRoot, firstLevel, RuleFilter::All)) co_return true;
    // Deeper directories down to the one holding the file: their deny rules
    // only, so that an application's protected folder stays protected
    // however deep it lies.
    if (co_await applyDenyRules(w, r, documentRoot, r.path, firstLevel)) co_return true;
  }

  // A path that goes on past a file (/uploads/shell.php/x) reaches that file
  // as a script with path info: the denies meant for the file apply to it.
  if (auto file = fileBeforePathInfo(documentRoot, r.path)) {
    std::string requested = std::exchange(r.path, *file);
    bool answered = co_await applyDenyRules(w, r, documentRoot, r.path, {});
    r.path = std::move(requested);
    if (answered) co_return true;
  }
  co_return false;
}

}  // namespace torvane::rewrite
