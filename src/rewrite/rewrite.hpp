// Rewrite engine: the compiled form of a directory's .htaccess rules, the
// parser that builds it from Apache-style text, and the per-directory cache
// that keeps it fresh through an inotify watcher.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/core.hpp"
#include "http/http.hpp"

namespace torvane::rewrite {

// ---- rule model ------------------------------------------------------------

// A dynamically typed operand: nothing, text, boolean, integer, real, a list
// or a map of such values. Rule sets built from .htaccess text only ever hold
// text and booleans; the other kinds exist for rule sets from other producers.
class AnyValue {
 public:
  using List = std::vector<AnyValue>;
  using Map = std::map<std::string, AnyValue, std::less<>>;

  AnyValue() = default;
  AnyValue(std::string text) : value_(std::move(text)) {}
  AnyValue(const char* text) : value_(std::string(text)) {}
  AnyValue(bool b) : value_(b) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  AnyValue(T n) : value_(static_cast<std::int64_t>(n)) {}
  AnyValue(double d) : value_(d) {}
  AnyValue(List list) : value_(std::move(list)) {}
  AnyValue(Map map) : value_(std::move(map)) {}

  bool isNothing() const { return std::holds_alternative<std::monostate>(value_); }
  // Each gives the held value of its kind, or null when another kind is held.
  const std::string* text() const { return std::get_if<std::string>(&value_); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* real() const { return std::get_if<double>(&value_); }
  const List* list() const { return std::get_if<List>(&value_); }
  const Map* map() const { return std::get_if<Map>(&value_); }

  // Nothing, false, 0, empty text, an empty list or map: what the JSON form
  // leaves out for members that are omitted when empty.
  bool isEmpty() const;

  // Plain text form: text unchanged, booleans as true/false, numbers in
  // decimal, nothing as <nil>, lists as [a b], maps as map[k:v].
  std::string toText() const;

  friend bool operator==(const AnyValue&, const AnyValue&) = default;

 private:
  std::variant<std::monostate, std::string, bool, std::int64_t, double, List, Map> value_;
};

// Site-wide settings of a directory.
struct GlobalConfig {
  std::vector<std::string> DefaultIndex{"index.php", "index.html"};
  bool DirectoryListing = false;
  bool Gzip = true;
  std::int64_t MaxBodySizeMB = 50;
  std::string RewriteBase;
};

// One test of a rule. `Type` names the test (always, host_regex, path_regex,
// path_not_file, ...); unknown types never hold.
struct Condition {
  std::string Type;
  AnyValue Value;
  std::string Key;
  bool IsOR = false;           // OR-ed with the next condition
  bool IsRulePattern = false;  // carries the directive's own pattern ($0, $1 ... captures)
  bool Negated = false;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// What a matching rule does. `Type` (deny, rewrite, redirect, proxy_pass,
// set_header, unset_header, ...) decides which of the other members count.
struct Action {
  std::string Type;
  std::int64_t Status = 0;
  std::string Target;
  std::map<std::string, std::string> Headers;
  std::int64_t Requests = 0;
  std::int64_t PerSeconds = 0;
  std::string Key;
  bool PassQuery = false;
  bool PreserveHost = false;
  std::int64_t MaxAge = 0;
  bool Public = false;
  std::string Realm;
  std::string HtpasswdHash;
  std::vector<std::string> Paths;
  bool Last = false;
  AnyValue Content;
};

struct Rule {
  std::string Name;            // a label for log lines, not unique
  std::int64_t Priority = 0;   // evaluation order, lowest first
  bool StopOnMatch = false;
  std::vector<Condition> Conditions;  // all must hold; empty matches every request
  rewrite::Action Action;
};

// One directory's compiled rule set. Immutable once published by the cache.
struct HtaccessConfig {
  GlobalConfig Global;
  std::vector<Rule> Rules;
};

// One entry of the rule-set cache.
struct CachedHtaccess {
  std::shared_ptr<const HtaccessConfig> Config;
  std::chrono::system_clock::time_point LastCheck;  // when it was (re)loaded; nothing expires by age
};

// Token bucket shared by every request with the same limiter key; `mu`
// guards the four numbers.
struct RateLimiter {
  double tokens = 0;
  std::chrono::steady_clock::time_point lastTime;
  double rate = 0;
  double burst = 0;
  std::mutex mu;

  // Refills for the time since the last call, then takes one token; false
  // (and nothing taken) when less than one is left.
  bool Allow();
  // Whether the bucket has refilled to its burst by `now`: dropping it then
  // changes no answer.
  bool isFull(std::chrono::steady_clock::time_point now);
};

// A rule set holding only the site-wide defaults and no rules.
HtaccessConfig getDefaultHtaccess();

// The JSON form of a rule set (members in declaration order, the optional
// ones left out when empty). Used by tests and tooling to show a rule set.
std::string toJson(const HtaccessConfig& config);

// ---- Apache-style parser -----------------------------------------------------

// Compiles the bytes of a .htaccess file. Never fails: what is not understood
// is skipped. Rules are numbered 1, 2, 3 ... in file order.
HtaccessConfig parseHtaccess(std::string_view bytes);

// Reads a flag text such as "[L,R=301]" into upper-cased flag names and their
// values as written (empty when a flag has no "=").
std::map<std::string, std::string> parseHtaccessFlags(std::string_view flags);

// ---- rule-set cache and change watching --------------------------------------

// The rule set of `dir` (the path text exactly as given is the cache key).
// Never null: a directory without a usable .htaccess gets the defaults. The
// first call for a directory registers it with the watcher and loads it;
// later calls touch no file. Safe from any thread.
std::shared_ptr<const HtaccessConfig> getHtaccessConfig(std::string_view dir);

// (Re)reads `dir`/.htaccess and replaces the cache entry of `dir`.
void loadHtaccessToCache(std::string_view dir);

// Orders rules by Priority, lowest first.
void sortRules(std::vector<Rule>& rules);

// ---- rule evaluation and actions ------------------------------------------------

// The texts captured by a regular expression: the whole match, then each
// group (an unmatched group gives empty text). Absent when no regular
// expression supplied any.
using Captures = std::optional<std::vector<std::string>>;

struct ConditionResult {
  bool holds = false;
  Captures captures;
};

struct RuleMatch {
  bool matched = false;
  Captures ruleCaptures;       // of the condition carrying the directive's pattern: $0, $1 ...
  Captures conditionCaptures;  // of the other conditions: %0, %1 ...
};

// Boolean true, or text "true", "yes", "1" or empty in any case.
bool isConditionTrue(const AnyValue& value);

// Tests one condition against the request. `appPath` is the document root,
// `dir` the directory whose rules are applied. Never fails: a pattern that
// does not compile and a file lookup that fails give false.
ConditionResult evalCondition(const http::Request& r, std::string_view appPath, std::string_view dir,
                              const Condition& condition);

// Tests a rule's conditions in order (OR groups included); the first failure ends the test.
RuleMatch checkConditions(const http::Request& r, const std::vector<Condition>& conditions,
                          std::string_view appPath, std::string_view dir);

// Fills the request tokens ({host}, %{REQUEST_URI}, ...), then $N from the
// rule captures and %N from the condition captures.
std::string replacePlaceholders(std::string_view text, const http::Request& r, const Captures& ruleCaptures,
                                const Captures& conditionCaptures);

// Carries out one action; true when the request has been answered.
http::Task<bool> executeAction(http::ResponseWriter& w, http::Request& r, std::string_view appPath,
                               std::string_view dir, const Action& action, const Captures& ruleCaptures,
                               const Captures& conditionCaptures);

// Walks the rules of `dir` in order and runs the action of each rule that
// matches, until one answers the request (true) or a rule stops the walk.
http::Task<bool> applyHtaccessRules(http::ResponseWriter& w, http::Request& r, std::string_view appPath,
                                    std::string_view dir);

// All the rules a request to a site meets: those of the document root, then
// those of the directory named by the path's first segment, then the deny
// rules of every deeper directory down to the one holding the requested
// file. True when a rule answered the request.
http::Task<bool> applySiteRules(http::ResponseWriter& w, http::Request& r, std::string_view documentRoot);
// False when no rule set lies along the request's path, so that running
// applySiteRules would neither answer it nor change it: the document root
// has no rules (`rootRules` are its set) and the path is a single segment
// that names no directory. Reads that status through the loop's per-turn table (shared with the
// steps that follow); a longer path is not looked at and counts as true.
bool siteRulesMayApply(const http::Request& r, std::string_view documentRoot, const HtaccessConfig& rootRules,
                       const boost::asio::any_io_executor& executor);

// Creates the process's .htaccess watcher and starts the task that turns its
// reports into reloads on `executor` (each reload reads and parses the file
// there, up to 8 MiB). Call once, before the first request; a second call is
// refused. The task runs until the executor's context is stopped.
Error initHtaccessWatcher(boost::asio::any_io_executor executor);

// The same, but a failure ends the process with the fatal line
// "[Htaccess] Failed to create watcher: <error>".
void initHtaccessWatcherOrExit(boost::asio::any_io_executor executor);

}  // namespace torvane::rewrite
