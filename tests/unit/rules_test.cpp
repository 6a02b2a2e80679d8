// Rule evaluation and actions against real files in temporary site folders.
#include <crypt.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

namespace torvane::rewrite {
namespace {

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------

class Writer final : public http::ResponseWriter {
 public:
  // Returns the stored header by reference, so actions can add, replace and remove fields that the
  // test then reads back through w.header().
  http::Header& header() override { return header_; }
  // Only the first status sticks. Once status_ is non-zero, later calls are ignored, so a test
  // sees the status the action chose even if something writes again.
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  // Writing a body without an earlier writeHeader implies 200. The bytes pile up in body for the
  // Outcome.
  http::Task<Error> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body.append(data);
    co_return Error();
  }
  http::Task<Error> flush() override { co_return Error(); }
  int status() const override { return status_; }
  // Reporting that nothing was sent lets the code under test still call discardUnsent and start a
  // fresh response.
  bool headSent() const override { return false; }
  // Drops status, header fields and body together and reports success, so a response can be
  // replaced whole. Status returns to 0, the value tests read as nothing written.
  bool discardUnsent() override {
    status_ = 0;
    header_.clear();
    body.clear();
    return true;
  }
  void abort() override {}

  // Public so Outcome can copy it after the action ran.
  std::string body;

 private:
  http::Header header_;
  int status_ = 0;
};

// Builds a GET whose decoded and raw paths start equal; tests that need them to differ overwrite
// rawPath afterwards. Both host and remoteAddr carry a port, so conditions can show whether they
// strip or keep it.
http::Request makeRequest(std::string path, std::string query = {}) {
  http::Request r;
  r.method = "GET";
  r.rawPath = path;
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  // The query joins the URI only when non-empty: makeRequest("/x") gives "/x", and
  // makeRequest("/x", "a=1") gives "/x?a=1".
  r.requestUri = r.rawPath + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.proto = "HTTP/1.1";
  r.host = "www.example.test:8080";
  r.remoteAddr = "203.0.113.9:4000";
  return r;
}

// Drives one coroutine to completion on a private io_context. The future's get() returns the value
// or rethrows what the coroutine threw, so failures surface inside the test.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return result.get();
}

// A site folder of its own per test: the rule-set cache keys on the path.
class Site {
 public:
  Site() {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the real
    // folder name.
    std::string pattern = ::testing::TempDir() + "rules-site-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root = pattern;
  }
  // remove_all takes the whole tree, .htaccess files included, so no rule set outlives its test.
  ~Site() { fs::remove_all(root); }
  // Parent folders are created first, so a nested file such as "wp-content/uploads/.htaccess" is
  // written in one call. An existing file is truncated.
  void write(const std::string& relative, const std::string& text) const {
    fs::path p = fs::path(root) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void mkdir(const std::string& relative) const { fs::create_directories(fs::path(root) / relative); }
  // An empty relative path yields root itself with no trailing slash, which is what tests pass as
  // the site's own folder.
  std::string dir(const std::string& relative) const { return relative.empty() ? root : root + "/" + relative; }

  std::string root;
};

// Key defaults to empty and Negated to false, so most table rows give only a type and a value.
Condition cond(std::string type, AnyValue value, std::string key = {}, bool negated = false) {
  Condition c;
  c.Type = std::move(type);
  c.Value = std::move(value);
  c.Key = std::move(key);
  c.Negated = negated;
  return c;
}

using Texts = std::vector<std::string>;

// ---- conditions ------------------------------------------------------------

struct ConditionCase {
  const char* name;
  Condition condition;
  std::string path;
  std::string dir;  // relative to the site root
  bool holds;
  // Expected captures list the whole match first, then each group; empty braces mean none were
  // recorded.
  Captures captures;
  // Runs after the shared headers are set, so a case can add or override a header before
  // evaluation.
  std::function<void(http::Request&)> setup = nullptr;
};

class ConditionTable : public ::testing::TestWithParam<ConditionCase> {};

// Each case gets a fresh site with two PHP files and two folders, and the same query and request
// headers, so rows differ only in condition, path and folder.
TEST_P(ConditionTable, HoldsWithCaptures) {
  Site site;
  site.write("index.php", "<?php");
  site.write("about.php", "<?php");
  site.mkdir("blog");
  site.mkdir("docs");
  const ConditionCase& c = GetParam();
  http::Request r = makeRequest(c.path, "page=2&x=y");
  r.header.set("User-Agent", "Mozilla/5.0 BadBot/1.2");
  r.header.set("Referer", "https://Spam.example/landing");
  r.header.set("X-Token", "alpha-beta");
  if (c.setup) c.setup(r);
  // The site root and the rule's folder go in separately. The folder matters for the second
  // path_regex search, as the blog rows show.
  ConditionResult result = evalCondition(r, site.root, site.dir(c.dir), c.condition);
  EXPECT_EQ(result.holds, c.holds);
  EXPECT_EQ(result.captures, c.captures);
}

// Rows give name, condition, path, folder, holds and captures. "always" holds for true, or for
// text that is empty or "yes" in any case. host_regex searches the host without its port, while
// host_contains sees ":8080". path_regex tries the path relative to the root, then relative to the
// folder, then the whole path. A negated regex that matched fails but still reports its captures.
// An invalid pattern counts as no match, so its negation holds. path_file_exists appends Key, so
// "/about" finds about.php.
const ConditionCase kConditionCases[] = {
    {"always_true", cond("always", true), "/", "", true, {}},
    {"always_text_yes_any_case", cond("always", "YeS"), "/", "", true, {}},
    {"always_empty_text", cond("always", ""), "/", "", true, {}},
    {"always_other_text", cond("always", "on"), "/", "", false, {}},
    {"always_number_is_false", cond("always", 1), "/", "", false, {}},
    {"unknown_type_never_holds", cond("moon_phase", true), "/", "", false, {}},
    {"unknown_type_negated_holds", cond("moon_phase", true, "", true), "/", "", true, {}},
    {"protocol_http", cond("protocol", "http"), "/", "", true, {}},
    {"protocol_https_from_forwarded_proto", cond("protocol", "https"), "/", "", true, {},
     [](http::Request& r) { r.header.set("X-Forwarded-Proto", "https"); }},
    {"protocol_boolean_text_matches_no_scheme", cond("protocol", true), "/", "", false, {}},
    {"host_equals_without_port", cond("host_equals", "www.example.test"), "/", "", true, {}},
    {"host_contains_sees_port", cond("host_contains", ":8080"), "/", "", true, {}},
    {"host_regex_captures_without_port", cond("host_regex", "^www\\."), "/", "", true, Texts{"www."}},
    {"host_regex_port_not_searched", cond("host_regex", "8080"), "/", "", false, {}},
    {"ip_in_list", cond("ip_in", AnyValue::List{"198.51.100.1", "203.0.113.9"}), "/", "", true, {}},
    {"ip_in_text_never_holds", cond("ip_in", "203.0.113.9"), "/", "", false, {}},
    {"ua_regex_captures", cond("ua_regex", "(Bad)Bot/(\\d+)"), "/", "", true, Texts{"BadBot/1", "Bad", "1"}},
    {"ua_regex_invalid_negated_holds", cond("ua_regex", "(unclosed", "", true), "/", "", true, {}},
    {"referer_regex_case_matters", cond("referer_regex", "spam\\.example"), "/", "", false, {}},
    {"referer_regex_nocase_no_captures", cond("referer_regex_nocase", "(spam)\\.example"), "/", "", true, {}},
    {"query_regex_raw_query", cond("query_regex", "^page=\\d&"), "/", "", true, {}},
    {"header_contains", cond("header_contains", "-beta", "X-Token"), "/", "", true, {}},
    {"header_contains_absent_header", cond("header_contains", "x", "X-Missing"), "/", "", false, {}},
    {"path_prefix", cond("path_prefix", "/wp-"), "/wp-admin/", "", true, {}},
    {"uri_contains", cond("uri_contains", "admin"), "/wp-admin/", "", true, {}},
    {"path_regex_first_search", cond("path_regex", "^index\\.php$"), "/index.php", "", true, Texts{"index.php"}},
    {"path_regex_second_search_in_subdir", cond("path_regex", "^(wp-login)\\.php$"), "/blog/wp-login.php", "blog",
     true, Texts{"wp-login.php", "wp-login"}},
    {"path_regex_no_second_search_at_root", cond("path_regex", "^wp-login\\.php$"), "/blog/wp-login.php", "", false,
     {}},
    {"path_regex_third_search_whole_path", cond("path_regex", "^/blog/"), "/blog/x", "blog", true, Texts{"/blog/"}},
    {"path_regex_negated_match_fails", cond("path_regex", "^index", "", true), "/index.php", "", false,
     Texts{"index"}},
    {"path_regex_invalid_never_holds", cond("path_regex", "a)"), "/a)", "", false, {}},
    {"filename_regex_last_segment", cond("filename_regex", "^[^/]*\\.php$"), "/docs/a.php", "", true,
     Texts{"a.php"}},
    {"filename_regex_not_directories", cond("filename_regex", "^docs$"), "/docs/a.php", "", false, {}},
    {"file_exists_file", cond("file_exists", true), "/index.php", "", true, {}},
    {"file_exists_directory", cond("file_exists", true), "/blog", "", false, {}},
    {"file_exists_value_false", cond("file_exists", false), "/index.php", "", false, {}},
    {"file_exists_value_false_negated", cond("file_exists", false, "", true), "/index.php", "", true, {}},
    {"dir_exists", cond("dir_exists", true), "/blog", "", true, {}},
    {"path_exists", cond("path_exists", true), "/docs", "", true, {}},
    {"path_not_exists", cond("path_not_exists", true), "/nothing", "", true, {}},
    {"path_not_exists_below_a_file_is_not_absence", cond("path_not_exists", true), "/index.php/x", "", false, {}},
    {"path_file_exists_with_key", cond("path_file_exists", true, ".php"), "/about", "", true, {}},
    {"path_dir_exists", cond("path_dir_exists", true), "/blog", "", true, {}},
    {"path_not_file_missing", cond("path_not_file", true), "/does-not-exist", "", true, {}},
    {"path_not_file_directory", cond("path_not_file", true), "/blog", "", true, {}},
    {"path_not_file_existing_file", cond("path_not_file", true), "/index.php", "", false, {}},
    {"path_not_dir_file", cond("path_not_dir", true), "/index.php", "", true, {}},
    {"path_not_dir_directory", cond("path_not_dir", true), "/blog", "", false, {}},
};

// Case names become test names and must stay letters, digits and underscores, as every name in
// kConditionCases already is.
INSTANTIATE_TEST_SUITE_P(Rules, ConditionTable, ::testing::ValuesIn(kConditionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Conditions, OrGroupsAndCaptureKinds) {
  Site site;
  http::Request r = makeRequest("/post/42");
  // Marks a copy as OR, so it joins the group closed by the next plain condition.
  auto orCond = [](Condition c) {
    c.IsOR = true;
    return c;
  };
  Condition rulePattern = cond("path_regex", "^post/(\\d+)$");
  // The rule pattern's captures go to ruleCaptures ($N), not conditionCaptures (%N), as the checks
  // below show.
  rulePattern.IsRulePattern = true;

  // A (or) B (or) C with only C holding: the rule matches with C's captures.
  RuleMatch m = checkConditions(r,
                                {orCond(cond("host_regex", "^nomatch")), orCond(cond("ua_regex", "x")),
                                 cond("host_regex", "^(www)\\.")},
                                site.root, site.root);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.conditionCaptures, Captures(Texts{"www.", "www"}));

  // Every member runs; the captures are those of the last member that held.
  m = checkConditions(r, {orCond(cond("host_regex", "^(w+)")), cond("host_regex", "(test)")}, site.root, site.root);
  // Both members hold. "^(w+)" would give "www", but the later "(test)" replaces it with "test",
  // "test".
  EXPECT_EQ(m.conditionCaptures, Captures(Texts{"test", "test"}));
  // A group of three: ^(www) holds, the false always fails and ^(w) holds. The last holder's "w",
  // "w" wins, and one failing member does not sink the group.
  m = checkConditions(r, {orCond(cond("host_regex", "^(www)")), orCond(cond("always", false)), cond("host_regex", "^(w)")},
                      site.root, site.root);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.conditionCaptures, Captures(Texts{"w", "w"}));

  // Rule captures come from the pattern; a later file test leaves the condition captures absent.
  m = checkConditions(r, {rulePattern, cond("host_regex", "^(www)"), cond("path_not_file", true)}, site.root,
                      site.root);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.ruleCaptures, Captures(Texts{"post/42", "42"}));
  // host_regex recorded captures, yet the trailing path_not_file leaves the condition captures as
  // nullopt rather than the host's "www".
  EXPECT_EQ(m.conditionCaptures, std::nullopt);

  // A trailing OR condition forms a group of one; an empty list matches.
  EXPECT_FALSE(checkConditions(r, {orCond(cond("always", false))}, site.root, site.root).matched);
  // No conditions at all means the rule applies.
  EXPECT_TRUE(checkConditions(r, {}, site.root, site.root).matched);
}

TEST(Conditions, RegexCacheGivesTheAnswersOfAFreshCompile) {
  // "/srv" need not exist, because none of these conditions touch the filesystem.
  http::Request r = makeRequest("/x");
  // An invalid host pattern is logged at every evaluation, not only the first.
  for (int i = 0; i < 2; ++i) {
    // The unclosed group fails to compile on each call, and the cached outcome must give the same
    // false both times.
    EXPECT_FALSE(evalCondition(r, "/srv", "/srv", cond("host_regex", "^(www")).holds);
  }
  // One pattern text used by two condition types with different subjects.
  EXPECT_TRUE(evalCondition(r, "/srv", "/srv", cond("path_regex", "^x$")).holds);
  EXPECT_FALSE(evalCondition(r, "/srv", "/srv", cond("ua_regex", "^x$")).holds);
  // The case-insensitive form is its own program.
  r.header.set("Referer", "ABC");
  // The same text "abc" with and without case folding are two separate programs: "ABC" fails the
  // first and passes the second.
  EXPECT_FALSE(evalCondition(r, "/srv", "/srv", cond("referer_regex", "abc")).holds);
  EXPECT_TRUE(evalCondition(r, "/srv", "/srv", cond("referer_regex_nocase", "abc")).holds);
}

// ---- placeholders ------------------------------------------------------------

struct PlaceholderCase {
  const char* name;
  std::string text;
  // Captures for $N and for %N. Empty braces mean the set is absent.
  Captures rule, condition;
  std::string expected;
};

class PlaceholderTable : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTable, FillsInOrder) {
  const PlaceholderCase& c = GetParam();
  // The decoded path holds a space and a non-ASCII letter, while rawPath holds their
  // percent-encoded form, so each case shows which token reads which. Setting tls turns %{HTTPS}
  // into "on".
  http::Request r = makeRequest("/a b/ü", "q=1");
  r.rawPath = "/a%20b/%C3%BC";
  r.tls = true;
  EXPECT_EQ(replacePlaceholders(c.text, r, c.rule, c.condition), c.expected);
}

// Substitution runs in order: request tokens, then $N from rule captures, then %N from condition
// captures. In substituted_text_meets_later_steps_only, $1 becomes "%1{host}", the %1 step turns
// that into "C{host}", and {host}, already handled, stays. "$10" reads as $1 followed by a literal
// 0, giving "b0". Absent captures leave $1 and %1 as written.
const PlaceholderCase kPlaceholderCases[] = {
    {"request_tokens", "{host}|{uri}|{path}|{ip}", {}, {}, "www.example.test:8080|/a%20b/%C3%BC?q=1|/a b/ü|203.0.113.9"},
    {"apache_tokens", "%{HTTP_HOST}%{REQUEST_URI} %{REQUEST_FILENAME} %{QUERY_STRING} %{REMOTE_ADDR} %{HTTPS}", {}, {},
     "www.example.test:8080/a%20b/%C3%BC?q=1 /a b/ü q=1 203.0.113.9 on"},
    {"rule_and_condition_captures", "/index.php?p=$1&h=%1", Texts{"post/42", "42"}, Texts{"www.", "www"},
     "/index.php?p=42&h=www"},
    {"absent_captures_leave_tokens", "$1 %1", {}, {}, "$1 %1"},
    {"$10_reads_as_$1_then_0", "$10", Texts{"a", "b"}, {}, "b0"},
    {"substituted_text_meets_later_steps_only", "$1", Texts{"x", "%1{host}"}, Texts{"c", "C"}, "C{host}"},
    {"every_occurrence", "$0-$0", Texts{"z"}, {}, "z-z"},
};

INSTANTIATE_TEST_SUITE_P(Rules, PlaceholderTable, ::testing::ValuesIn(kPlaceholderCases),
                         [](const auto& info) {
                           // Two names contain '$', which gtest rejects in parameter names, so
                           // every byte that is not a letter or digit becomes '_':
                           // "$10_reads_as_$1_then_0" becomes "_10_reads_as__1_then_0".
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // The cast to unsigned char keeps isalnum away from negative values
                             // for bytes above 127.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Once path no longer matches rawPath, {uri} is rebuilt from the path with the space encoded as
// %20, instead of read from the stale rawPath.
TEST(Placeholders, EncodedPathFollowsARewrite) {
  http::Request r = makeRequest("/new path");
  r.rawPath = "/old";
  EXPECT_EQ(replacePlaceholders("{uri}", r, {}, {}), "/new%20path");
  r.path.clear();
  r.rawPath.clear();
  // With both paths empty, {uri} falls back to "/".
  EXPECT_EQ(replacePlaceholders("{uri}", r, {}, {}), "/");
}

// ---- actions -------------------------------------------------------------------

struct Outcome {
  bool answered;
  int status;
  std::string body;
};

// Returns answered alongside the writer's state. answered true means the action produced the
// response itself.
Outcome act(Writer& w, http::Request& r, const std::string& appPath, const std::string& dir, const Action& a,
            const Captures& rule = {}, const Captures& condition = {}) {
  // Both capture sets go in, so a target like "/index.php?p=$1" can be filled.
  bool answered = run(executeAction(w, r, appPath, dir, a, rule, condition));
  return {answered, w.status(), w.body};
}

Action action(std::string type) {
  Action a;
  a.Type = std::move(type);
  return a;
}

// A status outside the allowed range turns into a 500 with "Internal Server Error\n". The table
// uses 1000 and 99 for deny, 102 for error_page and 150 for redirect. A zero deny status falls
// back to 403.
TEST(Actions, DenyAndErrorPageStatuses) {
  struct Case {
    std::string type;
    std::int64_t status;
    int expectedStatus;
    std::string body;
  };
  const Case cases[] = {
      {"deny", 0, 403, "Access Denied (Rule Matched)"},
      {"deny", 451, 451, "Access Denied (Rule Matched)"},
      {"deny", 1000, 500, "Internal Server Error\n"},
      {"deny", 99, 500, "Internal Server Error\n"},
      {"error_page", 503, 503, "down for maintenance"},
      {"error_page", 102, 500, "Internal Server Error\n"},  // an interim status cannot end a request
      {"redirect", 150, 500, "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    Writer w;
    http::Request r = makeRequest("/x");
    Action a = action(c.type);
    a.Status = c.status;
    // Every case shares Target and Content, so only type and status vary.
    a.Target = "/y";
    a.Content = "down for maintenance";
    Outcome o = act(w, r, "/srv", "/srv", a);
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.status, c.expectedStatus);
    EXPECT_EQ(o.body, c.body);
  }
  Writer w;
  http::Request r = makeRequest("/x");
  Action page = action("error_page");
  page.Status = 404;
  page.Content = true;  // not text: no body
  EXPECT_EQ(act(w, r, "/srv", "/srv", page).body, "");
}

TEST(Actions, RewriteTargets) {
  // The root .htaccess is empty, shop's sets RewriteBase /shop/, and blog has none, so relative
  // targets resolve against the rule's folder or its base.
  Site site;
  site.write(".htaccess", "");
  site.write("shop/.htaccess", "RewriteBase /shop/\n");
  site.mkdir("blog");
  struct Case {
    const char* name;
    std::string target;
    std::string dir;
    std::string aliasPrefix;
    std::string path, query;
  };
  const Case cases[] = {
      {"root", "index.php", "", "", "/index.php", "old=1"},
      {"subdirectory", "index.php", "blog", "", "/blog/index.php", "old=1"},
      {"rewrite base", "index.php", "shop", "", "/shop/index.php", "old=1"},
      {"query replaces", "index.php?page=1", "", "", "/index.php", "page=1"},
      {"empty query", "/x?", "", "", "/x", ""},
      {"captures", "/index.php?p=$1", "", "", "/index.php", "p=42"},
      {"alias prefix removed", "/blog/index.php", "", "/blog", "/index.php", "old=1"},
      {"alias prefix alone", "/blog", "", "/blog", "/", "old=1"},
      {"dash changes nothing", "-", "", "", "/post/42", "old=1"},
      {"scheme kept as path", "http://x/y", "", "", "http://x/y", "old=1"},
      {"relative in subdirectory cleaned", "../top.php", "blog", "", "/top.php", "old=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    http::Request r = makeRequest("/post/42", "old=1");
    // The alias prefix reaches the action only through this request header.
    if (!c.aliasPrefix.empty()) r.header.set("X-Torvane-Alias-Prefix", c.aliasPrefix);
    Action a = action("rewrite");
    a.Target = c.target;
    Outcome o = act(w, r, site.root, site.dir(c.dir), a, Texts{"post/42", "42"});
    // A rewrite edits the request in place and lets handling continue, so nothing is answered and
    // the status stays 0.
    EXPECT_FALSE(o.answered);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.query);
    EXPECT_EQ(w.status(), 0);
  }
}

TEST(Actions, RedirectsAreAbsoluteAndHeaderSafe) {
  struct Case {
    const char* name;
    std::string target;
    std::int64_t status;
    std::string location;
  };
  // From "/dir/page", "other?a=1" resolves against "/dir/". Dot segments are cleaned but a
  // trailing slash survives. The capture with CR, LF and a space comes out as %0D, %0A and %20, so
  // it cannot start a new header line.
  const Case cases[] = {
      {"with host", "https://%{HTTP_HOST}/new", 301, "https://www.example.test:8080/new"},
      {"relative to the request directory", "other?a=1", 302, "/dir/other?a=1"},
      {"cleaned, trailing slash kept", "/a/./b/../c/", 307, "/a/c/"},
      {"line breaks from a capture are encoded", "/x$1", 302, "/x%0D%0ASet-Cookie:%20a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    http::Request r = makeRequest("/dir/page");
    Action a = action("redirect");
    a.Target = c.target;
    a.Status = c.status;
    // Capture 1 holds a line break followed by header text, which only the last case uses.
    Outcome o = act(w, r, "/srv", "/srv", a, Texts{"", "\r\nSet-Cookie: a=b"});
    EXPECT_TRUE(o.answered);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(w.header().get("Location"), c.location);
  }
  // A target of "-", or one that expands to "-" through $1, means no redirect, so the request
  // stays unanswered.
  for (std::string target : {"-", "$1"}) {
    Writer w;
    http::Request r = makeRequest("/dir/page");
    Action a = action("redirect");
    a.Target = target;
    a.Status = 301;
    EXPECT_FALSE(act(w, r, "/srv", "/srv", a, Texts{"", "-"}).answered) << target;
  }
}

TEST(Actions, TryFilesTakesTheFirstExistingFile) {
  Site site;
  site.write("index.php", "<?php");
  site.write("style.css", "x");
  site.mkdir("folder");
  Action a = action("try_files");
  // "{path}" is filled per request, so the first entry tries the asked path itself and
  // "/index.php" is the fallback.
  a.Paths = {"{path}", "/index.php"};
  // "/folder" exists but is a directory, and only files count here, so it falls through to
  // "/index.php".
  for (auto [asked, expected] : {std::pair{"/style.css", "/style.css"}, {"/missing", "/index.php"},
                                 {"/folder", "/index.php"}}) {
    Writer w;
    http::Request r = makeRequest(asked);
    EXPECT_FALSE(act(w, r, site.root, site.root, a).answered);
    EXPECT_EQ(r.path, expected) << asked;
  }
  // When no entry exists, the path stays as asked.
  a.Paths = {"/nope.php"};
  Writer w;
  http::Request r = makeRequest("/missing");
  act(w, r, site.root, site.root, a);
  EXPECT_EQ(r.path, "/missing");
}

TEST(Actions, RateLimitCountsPerKeyAndAddress) {
  Action a = action("rate_limit");
  a.Requests = 2;
  a.PerSeconds = 60;
  // The key is a template: {host} is filled from each request before the bucket is looked up.
  a.Key = "unit-" + std::to_string(::getpid()) + "-{host}";
  auto ask = [&](const std::string& address) {
    Writer w;
    http::Request r = makeRequest("/");
    r.remoteAddr = address;
    return act(w, r, "/srv", "/srv", a);
  };
  // Two requests are allowed per 60 seconds. The ports differ but the address is the same, so the
  // first two pass and the third gets 429.
  EXPECT_FALSE(ask("192.0.2.1:1").answered);
  EXPECT_FALSE(ask("192.0.2.1:2").answered);
  Outcome third = ask("192.0.2.1:3");
  EXPECT_TRUE(third.answered);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, "Rate limit exceeded");
  EXPECT_FALSE(ask("192.0.2.2:1").answered) << "another address has its own bucket";

  // Without a positive size or period the action does nothing and keeps no bucket.
  for (auto [requests, per] : {std::pair{0, 60}, {5, 0}, {-1, -1}}) {
    Action bad = a;
    bad.Requests = requests;
    bad.PerSeconds = per;
    bad.Key = "unit-bad";
    // Comparing the count before and after shows the bad settings created no bucket.
    std::size_t before = detail::rateLimiterCount();
    Writer w;
    http::Request r = makeRequest("/");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(act(w, r, "/srv", "/srv", bad).answered);
    EXPECT_EQ(detail::rateLimiterCount(), before);
  }
}

TEST(Actions, RateLimiterRefillsAtItsRate) {
  RateLimiter limiter;
  // Five tokens, refilled at 0.5 per second, so one token comes back every two seconds.
  limiter.tokens = limiter.burst = 5;
  limiter.rate = 0.5;
  limiter.lastTime = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow()) << "a refused request takes no token";
  limiter.lastTime -= std::chrono::seconds(2);  // two seconds pass: one token back
  EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
  limiter.lastTime -= std::chrono::hours(1);  // refills no further than the burst
  // An hour would add 1800 tokens, but refill stops at the burst of 5, as the five passing calls
  // and the refusal after them confirm.
  EXPECT_TRUE(limiter.isFull(std::chrono::steady_clock::now()));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.Allow());
  EXPECT_FALSE(limiter.Allow());
}

// 5000 addresses share one key, each with its own bucket. At 1000 requests per second a used
// bucket refills within a millisecond, so one left idle through a 2 ms sleep is full again and can
// be dropped.
TEST(Actions, IdleFullLimitersAreDroppedSoTheTableStaysBounded) {
  Action a = action("rate_limit");
  a.Requests = 1000;
  a.PerSeconds = 1;  // refills within a millisecond
  a.Key = "bounded";
  for (int i = 0; i < 5000; ++i) {
    Writer w;
    http::Request r = makeRequest("/");
    // i/250 gives the third octet, 0 to 19, and i%250 the fourth, so all 5000 addresses differ.
    // For example, i = 251 gives 10.1.1.1.
    r.remoteAddr = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1";
    act(w, r, "/srv", "/srv", a);
    // Sleeps after every thousandth request so earlier buckets have time to refill before more
    // arrive.
    if (i % 1000 == 999) ::usleep(2000);
  }
  // Staying under 4200 while 5000 distinct buckets were created shows that idle full ones were
  // removed.
  EXPECT_LT(detail::rateLimiterCount(), 4200u);
}

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The "$2b$" prefix asks for bcrypt, and cost 4, the lowest bcrypt cost, keeps hashing fast.
  // With a null random buffer, libxcrypt draws its own salt bytes.
  if (!::crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) throw std::runtime_error("gensalt");
  crypt_data data{};
  // crypt_rn hashes into the zeroed crypt_data, and its result is copied into the returned string.
  return ::crypt_rn(password.c_str(), salt, &data, sizeof data);
}

// Builds an Authorization value. Each full three-byte group becomes a 24-bit number n, emitted as
// four 6-bit indices into table, high bits first.
std::string basicHeader(const std::string& credentials) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < credentials.size(); i += 3) {
    unsigned n = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8 |
                 (unsigned char)credentials[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += table[(n >> k) & 63];
  }
  // A remainder of one or two bytes is padded with '='. "u:s3cret" has 8 bytes: two full groups
  // cover 6, and the 2 left give three characters plus one '='.
  if (credentials.size() - i == 1) {
    unsigned n = (unsigned char)credentials[i] << 16;
    out += std::string{table[n >> 18], table[(n >> 12) & 63], '=', '='};
  } else if (credentials.size() - i == 2) {
    unsigned n = (unsigned char)credentials[i] << 16 | (unsigned char)credentials[i + 1] << 8;
    out += std::string{table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return "Basic " + out;
}

// Only the password is checked against the stored bcrypt hash; the user name is ignored.
TEST(Actions, BasicAuthChecksThePasswordOnly) {
  Action a = action("basic_auth");
  // The realm holds quotes and CR LF. The expected header below shows CR and LF each turned into a
  // space, with the quotes passed through.
  a.Realm = "Staff \"only\"\r\nX: y";
  a.HtpasswdHash = bcryptHash("s3cret");
  struct Case {
    const char* name;
    std::string authorization;
    bool refused;
  };
  const Case cases[] = {
      {"no credentials", "", true},
      {"wrong password", basicHeader("admin:wrong"), true},
      {"right password, any user", basicHeader("whoever:s3cret"), false},
      {"scheme in other case", "bAsIc " + basicHeader("u:s3cret").substr(6), false},
      {"password with NUL after the right one", basicHeader(std::string("u:s3cret\0x", 10)), true},
      {"no colon", basicHeader("s3cret"), true},
      {"malformed base64", "Basic !!!!", true},
      {"bearer scheme", "Bearer abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    http::Request r = makeRequest("/admin");
    if (!c.authorization.empty()) r.header.set("Authorization", c.authorization);
    Outcome o = act(w, r, "/srv", "/srv", a);
    // answered equals refused, and a refusal writes 401 with a challenge.
    EXPECT_EQ(o.answered, c.refused);
    if (c.refused) {
      EXPECT_EQ(o.status, 401);
      EXPECT_EQ(o.body, "Unauthorized");
      EXPECT_EQ(w.header().get("WWW-Authenticate"), "Basic realm=\"Staff \"only\"  X: y\"");
    }
  }
  // A stored hash that is not a bcrypt hash refuses everyone.
  for (std::string hash : {std::string("plain"), a.HtpasswdHash.substr(0, 59), std::string("$1$abc$xyz")}) {
    Action broken = a;
    broken.HtpasswdHash = hash;
    Writer w;
    http::Request r = makeRequest("/admin");
    r.header.set("Authorization", basicHeader("u:s3cret"));
    EXPECT_TRUE(act(w, r, "/srv", "/srv", broken).answered) << hash;
  }
}

TEST(Actions, ResponseHeaders) {
  // One writer is shared, so each header action's effect carries into the next check.
  Writer w;
  http::Request r = makeRequest("/");
  Action cache = action("cache_control");
  // With neither Public nor MaxAge set, Cache-Control is "private".
  EXPECT_FALSE(act(w, r, "/srv", "/srv", cache).answered);
  EXPECT_EQ(w.header().get("Cache-Control"), "private");
  cache.Public = true;
  cache.MaxAge = 600;
  act(w, r, "/srv", "/srv", cache);
  EXPECT_EQ(w.header().get("Cache-Control"), "public, max-age=600");

  Action set = action("set_header");
  // The name is matched without regard to case. The second value is 6 bytes and holds CR, LF and
  // NUL.
  set.Headers = {{"x-frame-options", "DENY"}, {"X-Odd", std::string("a\r\nb\0c", 6)}};
  // A value set beforehand shows that set_header replaces rather than appends.
  w.header().add("X-Frame-Options", "SAMEORIGIN");
  EXPECT_FALSE(act(w, r, "/srv", "/srv", set).answered);
  EXPECT_EQ(w.header().values("X-Frame-Options"), std::vector<std::string_view>{"DENY"});
  // CR, LF and NUL each become one space, so "a\r\nb\0c" reads "a  b c".
  EXPECT_EQ(w.header().get("X-Odd"), "a  b c");

  Action unset = action("unset_header");
  unset.Key = "x-frame-options";
  act(w, r, "/srv", "/srv", unset);
  EXPECT_FALSE(w.header().has("X-Frame-Options"));

  for (std::string type : {"response_replace", "teleport"}) {
    EXPECT_FALSE(act(w, r, "/srv", "/srv", action(type)).answered);
  }
  // No action in this test wrote a status, so the writer still reports 0.
  EXPECT_EQ(w.status(), 0);
}

// ---- walking the rules -----------------------------------------------------------

Outcome walk(const Site& site, http::Request& r, Writer& w) {
  // applySiteRules reads the site's .htaccess files and applies them to the request, returning
  // whether a response was written.
  bool answered = run(applySiteRules(w, r, site.root));
  return {answered, w.status(), w.body};
}

// Rules run in file order. The header is set, "^old$" rewrites /old to /new, and the Redirect then
// matches the rewritten /new, answering 301 to /final. For /stop, [L] ends the walk after the
// rewrite, so the 302 never fires.
TEST(Walk, RewritesFeedLaterRulesAndStopsEndTheWalk) {
  Site site;
  site.write(".htaccess",
             "Header set X-Seen first\n"
             "RewriteRule ^old$ /new\n"
             "Redirect 301 /new /final\n"
             "RewriteRule ^stop$ /stopped [L]\n"
             "Redirect 302 /stopped /never\n");
  Writer w;
  http::Request r = makeRequest("/old");
  Outcome o = walk(site, r, w);
  EXPECT_TRUE(o.answered);
  EXPECT_EQ(o.status, 301);
  EXPECT_EQ(w.header().get("Location"), "/final");
  EXPECT_EQ(w.header().get("X-Seen"), "first");

  Writer w2;
  http::Request r2 = makeRequest("/stop");
  EXPECT_FALSE(walk(site, r2, w2).answered);
  EXPECT_EQ(r2.path, "/stopped");
}

// index.php itself is left alone by "- [L]". Any other path goes to /index.php unless it names an
// existing file (!-f) or directory (!-d). "/wp-content/" exists because files were written below
// it.
TEST(Walk, WordPressFrontController) {
  Site site;
  site.write(".htaccess",
             "RewriteEngine On\nRewriteBase /\nRewriteRule ^index\\.php$ - [L]\n"
             "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\n"
             "RewriteRule . /index.php [L]\n");
  site.write("index.php", "<?php");
  site.write("wp-content/themes/t/style.css", "x");
  for (auto [asked, expected] : {std::pair{"/2024/05/hello-world/", "/index.php"}, {"/index.php", "/index.php"},
                                 {"/wp-content/themes/t/style.css", "/wp-content/themes/t/style.css"},
                                 {"/wp-content/", "/wp-content/"}}) {
    Writer w;
    http::Request r = makeRequest(asked);
    EXPECT_FALSE(walk(site, r, w).answered);
    EXPECT_EQ(r.path, expected) << asked;
  }
}

// Denies from every folder along the path apply, whether written as Files blocks, IfModule blocks
// or Order and Deny lines. A Limit POST block does not refuse this GET. Rewrites and headers from
// the deeper uploads folder are not applied, while the first-level wp-content header still is, as
// the final check shows.
TEST(Walk, AccessControlReachesEveryDirectoryForDeniesOnly) {
  Site site;
  site.write(".htaccess", "<Files wp-config.php>\nRequire all denied\n</Files>\n");
  site.write("wp-config.php", "<?php");
  site.write("index.php", "<?php");
  site.write("wp-content/.htaccess", "Header set X-First-Level yes\n");
  site.write("wp-content/uploads/.htaccess",
             "<Files *.php>\ndeny from all\n</Files>\nHeader set X-Deep yes\nRewriteRule . /elsewhere\n");
  site.write("wp-content/uploads/2024/shell.php", "<?php");
  site.write("wp-content/uploads/2024/photo.jpg", "x");
  site.write("wp-content/backups/.htaccess", "Order deny,allow\nDeny from all\n");
  site.write("wp-content/backups/db/dump.sql", "x");
  site.write("wp-content/cache/.htaccess", "<IfModule mod_authz_core.c>\nRequire all denied\n</IfModule>\n");
  site.write("wp-content/cache/page.html", "x");
  site.write("wp-content/logs/.htaccess", "<Limit POST>\nRequire all denied\n</Limit>\n");
  site.write("wp-content/logs/a.log", "x");
  struct Case {
    std::string path;
    int status;  // 0: not answered
  };
  // The backups folder is denied both with and without a trailing slash. Path info after
  // wp-config.php still hits its Files deny, while index.php with path info passes.
  const Case cases[] = {
      {"/wp-content/uploads/2024/shell.php", 403}, {"/wp-content/uploads/2024/photo.jpg", 0},
      {"/wp-content/backups/db/dump.sql", 403},    {"/wp-content/backups/", 403},
      {"/wp-content/backups", 403},                {"/wp-content/cache/page.html", 403},
      {"/wp-content/logs/a.log", 0},
      {"/wp-content/uploads/2024/shell.php/extra", 403},  // the script with path info is still the file
      {"/wp-config.php/x", 403},
      {"/index.php/x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Writer w;
    http::Request r = makeRequest(c.path);
    Outcome o = walk(site, r, w);
    EXPECT_EQ(o.answered, c.status != 0);
    EXPECT_EQ(o.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(o.body, "Access Denied (Rule Matched)");
    }
    EXPECT_EQ(r.path, c.path) << "rewrites of deeper directories are not applied";
    EXPECT_FALSE(w.header().has("X-Deep"));
  }
  Writer w;
  http::Request r = makeRequest("/wp-content/uploads/2024/photo.jpg");
  walk(site, r, w);
  EXPECT_EQ(w.header().get("X-First-Level"), "yes");
}

// Whether the walk can be skipped, and that a skipped walk would have done nothing.
TEST(Walk, SkippedOnlyWhenNoRuleSetLiesAlongThePath) {
  // "plain" has a rule set only in sub, and "ruled" has one at its root.
  Site plain;
  plain.write("a.txt", "x");
  plain.write("sub/.htaccess", "Header set X-Sub yes\n");
  plain.write("sub/b.txt", "x");
  Site ruled;
  ruled.write(".htaccess", "Header set X-Root yes\n");
  ruled.write("a.txt", "x");
  struct Case {
    const Site& site;
    std::string path;
    bool mayApply;
  };
  // For plain, root-level paths report that no rules apply, while paths into sub or into the
  // unknown "/x/y" report that they may. Every path in ruled may.
  const Case cases[] = {
      {plain, "/a.txt", false}, {plain, "/", false},     {plain, "/missing", false},
      {plain, "/sub", true},    {plain, "/sub/b.txt", true}, {plain, "/x/y", true},
      {ruled, "/a.txt", true},  {ruled, "/", true},
  };
  boost::asio::io_context ioc;
  // siteRulesMayApply gets this executor. ioc.run at the end runs any work handed to it before ioc
  // is destroyed.
  boost::asio::any_io_executor executor = ioc.get_executor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r = makeRequest(c.path);
    EXPECT_EQ(siteRulesMayApply(r, c.site.root, *getHtaccessConfig(c.site.root), executor), c.mayApply);
    Writer w;
    Outcome o = walk(c.site, r, w);
    // Whenever skipping is allowed, the full walk must agree: nothing answered, the path unchanged
    // and no header fields set.
    if (!c.mayApply) {
      EXPECT_FALSE(o.answered);
      EXPECT_EQ(r.path, c.path);
      EXPECT_TRUE(w.header().fields().empty());
    }
  }
  ioc.run();
}

}  // namespace
}  // namespace torvane::rewrite
