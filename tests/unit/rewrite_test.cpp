/*
 * Exercises the .htaccess translator and the per-directory rule-set cache. The model and parser
 * tests turn an HtaccessConfig into JSON with toJson and compare it, once parsed, with expected
 * JSON; ParseTable runs every entry of kParseCases as its own named test. The cache tests work in
 * a fresh temporary directory per test and rely on a single watcher that WatcherEnvironment starts
 * for the whole run on its own io_context thread. Because reloads happen on that thread, these
 * tests poll with eventually. LogCapture redirects standard error to a file so tests can count the
 * logger's lines, and the watcher-task tests drive spawnRestarting and consumeReports on private
 * io_contexts.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

namespace torvane::rewrite {
namespace {

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------

// Sends standard error (where the logger writes) to a file while alive.
class LogCapture {
 public:
  // flushLog runs before the swap so that output buffered earlier still goes to the real standard
  // error. getpid and counter_ make the path unique per process and per capture.
  LogCapture() {
    flushLog();
    path_ = ::testing::TempDir() + "rewrite-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    int fd = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // saved_ keeps the original standard error; dup2 then points descriptor 2 at the file, after
    // which the file's own descriptor is no longer needed.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Flushing before restoring lands pending log text in the capture file rather than on the
  // terminal; the file is then removed.
  ~LogCapture() {
    flushLog();
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  // Flushes first so the returned text includes everything logged so far, then reads the whole
  // file.
  std::string text() const {
    flushLog();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int count(const std::string& line) const {
    std::string all = text();
    int n = 0;
    // Searching again from at + 1 also counts overlapping occurrences; a line logged twice counts
    // 2.
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  }

 private:
  static inline int counter_ = 0;
  std::string path_;
  int saved_ = -1;
};

// Parsing the text makes comparisons structural: boost::json objects compare equal regardless of
// member order, so expected JSON may list headers in any order.
boost::json::value parsedJson(const HtaccessConfig& c) { return boost::json::parse(toJson(c)); }

// The default site settings exactly as toJson writes them, member order included; raw string
// compares depend on this.
const char* kDefaultGlobal =
    R"({"default_index":["index.php","index.html"],"directory_listing":false,"gzip":true,)"
    R"("max_body_size_mb":50,"rewrite_base":""})";

std::vector<std::string> ruleNames(const HtaccessConfig& c) {
  std::vector<std::string> names;
  for (const auto& r : c.Rules) names.push_back(r.Name);
  return names;
}

// ---- model -----------------------------------------------------------------

TEST(RuleModel, DefaultRuleSetSerialisesInFieldOrder) {
  // A raw string compare, so global must come before rules and every member must appear in the
  // order shown.
  EXPECT_EQ(toJson(getDefaultHtaccess()), std::string(R"({"global":)") + kDefaultGlobal + R"(,"rules":[]})");
}

TEST(RuleModel, OptionalMembersAppearOnlyWhenSet) {
  HtaccessConfig c;
  Rule bare;
  bare.Name = "bare";
  bare.Action.Type = "deny";
  // The empty key and the three false flags are left out of the output, and a null inside the list
  // is written as null.
  bare.Conditions.push_back(Condition{"ip_in", AnyValue(AnyValue::List{"10.0.0.1", 7, 1.5, AnyValue()}), "", false, false, false});
  Rule full;
  full.Name = "full";
  full.Priority = 2;
  full.StopOnMatch = true;
  // With a key and every flag set, all six condition members appear.
  full.Conditions.push_back(Condition{"header_contains", "x", "X-Test", true, true, true});
  // Every action member is set, so each one appears in the output. The headers map is given B
  // before A, an order the structural compare ignores.
  full.Action = Action{"error_page", 418, "/t", {{"B", "2"}, {"A", "1"}}, 5, 10, "{ip}", true, true, 600, true,
                       "realm", "$2y$hash", {"{path}", "/index.php"}, true, AnyValue(AnyValue::Map{{"k", false}})};
  // priority 0 and stop_on_match false are still written, unlike the optional members.
  c.Rules = {bare, full};
  auto want = boost::json::parse(R"({"global":)" + std::string(kDefaultGlobal) + R"(,"rules":[
    {"name":"bare","priority":0,"stop_on_match":false,
     "conditions":[{"type":"ip_in","value":["10.0.0.1",7,1.5,null]}],"action":{"type":"deny"}},
    {"name":"full","priority":2,"stop_on_match":true,
     "conditions":[{"type":"header_contains","value":"x","key":"X-Test","is_or":true,"is_rule_pattern":true,"negated":true}],
     "action":{"type":"error_page","status":418,"target":"/t","headers":{"A":"1","B":"2"},"requests":5,"per_seconds":10,
       "key":"{ip}","pass_query":true,"preserve_host":true,"max_age":600,"public":true,"realm":"realm",
       "htpasswd_hash":"$2y$hash","paths":["{path}","/index.php"],"last":true,"content":{"k":false}}}]})");
  EXPECT_EQ(parsedJson(c), want);
}

// isEmpty treats null, the empty string, false, 0 and an empty list as empty. toText writes null
// as <nil>, a list as space-separated items in brackets, and a map as map[key:value].
TEST(RuleModel, ValueEmptinessAndTextForm) {
  struct Case {
    AnyValue value;
    bool empty;
    std::string text;
  } cases[] = {
      {AnyValue(), true, "<nil>"},
      {"", true, ""},
      {"yes", false, "yes"},
      {false, true, "false"},
      {true, false, "true"},
      {0, true, "0"},
      {-42, false, "-42"},
      {2.5, false, "2.5"},
      {AnyValue::List{}, true, "[]"},
      {AnyValue::List{"a", 1}, false, "[a 1]"},
      {AnyValue::Map{{"k", "v"}}, false, "map[k:v]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.isEmpty(), c.empty) << c.text;
    EXPECT_EQ(c.value.toText(), c.text);
  }
}

// ---- parser ----------------------------------------------------------------

struct ParseCase {
  // The name also becomes the gtest parameter name and the key that parseCase looks cases up by.
  const char* name;
  // A line may be up to 65535 bytes, counting a carriage return. A longer line, with or without a
  // line end, ends the reading and keeps the rules made before it.
  std::string input;
  const char* rules;             // JSON of the expected rule list
  const char* global = nullptr;  // JSON of the expected site settings; null: the defaults
};

// These cases fix several rules. Each rule takes the next priority from 1, in the order rules are
// made. A RewriteRule's pattern is its first condition, followed by the RewriteCond lines pending
// before it. L, END and last set both stop_on_match and last. R=301 gives status 301, while
// R=permanent and redirect=301 give 302. Flags come from the fourth field only, so in [L, R=301]
// only L counts. Options, ErrorDocument, a two-field Redirect and a Header that makes no rule drop
// pending conditions.
const ParseCase kParseCases[] = {
    {"comments and blank lines only", "# top\n\n   \n\t# indented\r\n", "[]"},
    {"redirect with status", "Redirect 301 /old /new",
     R"([{"name":"Redirect /old","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/old","is_rule_pattern":true}],
          "action":{"type":"redirect","status":301,"target":"/new"}}])"},
    {"redirect without status is 302", "Redirect /old /new",
     R"([{"name":"Redirect /old","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/old","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/new"}}])"},
    {"redirect keyword is not a status", "Redirect permanent /a /b",
     R"([{"name":"Redirect permanent","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"permanent","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/a"}}])"},
    {"front controller",
     "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n",
     R"([{"name":"Rewrite .","priority":1,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":".","is_rule_pattern":true},
                        {"type":"path_not_file","value":true},{"type":"path_not_dir","value":true}],
          "action":{"type":"rewrite","target":"/index.php","last":true}}])"},
    {"negated host pattern, NC without effect",
     "RewriteCond %{HTTP_HOST} !^www\\. [NC]\nRewriteCond %{HTTP_HOST} example.com\n"
     "RewriteRule ^(.*)$ http://www.%{HTTP_HOST}/$1 [R=301,L]",
     R"([{"name":"Rewrite ^(.*)$","priority":1,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":"^(.*)$","is_rule_pattern":true},
                        {"type":"host_regex","value":"^www\\.","negated":true},
                        {"type":"host_contains","value":"example.com"}],
          "action":{"type":"redirect","status":301,"target":"http://www.%{HTTP_HOST}/$1","last":true}}])"},
    {"unmodelled variable adds no condition",
     "RewriteCond %{HTTPS} off\nRewriteCond %{QUERY_STRING} ^a=1$\nRewriteRule ^(.*)$ https://%{HTTP_HOST}/$1 [R=301,L]",
     R"([{"name":"Rewrite ^(.*)$","priority":1,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":"^(.*)$","is_rule_pattern":true}],
          "action":{"type":"redirect","status":301,"target":"https://%{HTTP_HOST}/$1","last":true}}])"},
    {"file tests with suffix, uri regex",
     "RewriteCond %{REQUEST_FILENAME}.php -f\nRewriteCond %{REQUEST_URI}/ -d\nRewriteCond %{REQUEST_URI} !^/admin\n"
     "RewriteCond x%{REQUEST_FILENAME} -f\nRewriteRule ^(.*)$ $1.php",
     R"([{"name":"Rewrite ^(.*)$","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^(.*)$","is_rule_pattern":true},
                        {"type":"path_file_exists","value":true,"key":".php"},
                        {"type":"path_dir_exists","value":true,"key":"/"},
                        {"type":"path_regex","value":"^/admin","negated":true},
                        {"type":"path_file_exists","value":true}],
          "action":{"type":"rewrite","target":"$1.php"}}])"},
    {"OR chain and referer case flag",
     "RewriteCond %{HTTP_USER_AGENT} BadBot [OR]\nRewriteCond %{HTTP_REFERER} spam\\.com [nc]\n"
     "RewriteCond %{HTTP_REFERER} ham [OR,NC]\nRewriteRule .* - [F]",
     R"([{"name":"Rewrite .*","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":".*","is_rule_pattern":true},
                        {"type":"ua_regex","value":"BadBot","is_or":true},
                        {"type":"referer_regex_nocase","value":"spam\\.com"},
                        {"type":"referer_regex_nocase","value":"ham","is_or":true}],
          "action":{"type":"rewrite","target":"-"}}])"},
    {"Options clears pending conditions",
     "RewriteCond %{REQUEST_URI} ^/a\nOptions -Indexes\nRewriteRule ^b$ /c",
     R"([{"name":"Rewrite ^b$","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^b$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/c"}}])"},
    {"unknown directives, Require granted and short lines keep pending conditions",
     "RewriteCond %{REQUEST_URI} ^/a\nRewriteEngine On\nRequire all granted\nRewriteRule ^x$\nProxyPreserveHost On\n"
     "<IfModule mod_rewrite.c>\nRewriteCond %{REQUEST_URI}\nRewriteRule ^b$ /c",
     R"([{"name":"Rewrite ^b$","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^b$","is_rule_pattern":true},
                        {"type":"path_regex","value":"^/a"}],
          "action":{"type":"rewrite","target":"/c"}}])"},
    {"short Redirect, ErrorDocument and a Header that makes nothing clear pending conditions",
     "RewriteCond %{REQUEST_URI} a\nRedirect /x\nRewriteRule ^1$ /1\n"
     "RewriteCond %{REQUEST_URI} b\nErrorDocument 404 /404.html\nRewriteRule ^2$ /2\n"
     "RewriteCond %{REQUEST_URI} c\nHeader always set\nRewriteRule ^3$ /3\n"
     "RewriteCond %{REQUEST_URI} d\nHeader edit Set-Cookie a b\nRewriteRule ^4$ /4\n"
     "RewriteCond %{REQUEST_URI} e\nRedirect /y /z\nRewriteRule ^5$ /5\n",
     R"([{"name":"Rewrite ^1$","priority":1,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^1$","is_rule_pattern":true}],"action":{"type":"rewrite","target":"/1"}},
         {"name":"Rewrite ^2$","priority":2,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^2$","is_rule_pattern":true}],"action":{"type":"rewrite","target":"/2"}},
         {"name":"Rewrite ^3$","priority":3,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^3$","is_rule_pattern":true}],"action":{"type":"rewrite","target":"/3"}},
         {"name":"Rewrite ^4$","priority":4,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^4$","is_rule_pattern":true}],"action":{"type":"rewrite","target":"/4"}},
         {"name":"Redirect /y","priority":5,"stop_on_match":false,"conditions":[{"type":"path_prefix","value":"/y","is_rule_pattern":true}],"action":{"type":"redirect","status":302,"target":"/z"}},
         {"name":"Rewrite ^5$","priority":6,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^5$","is_rule_pattern":true}],"action":{"type":"rewrite","target":"/5"}}])"},
    {"header rules", "Header always set X-Frame-Options SAMEORIGIN\nHeader set Cache-Control \"max-age=3600,   public\"\n"
                     "header onsuccess UNSET X-Powered-By\nHeader add X-Empty\nHeader append X-A \"\"\"q\"",
     R"([{"name":"Header X-Frame-Options","priority":1,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-Frame-Options":"SAMEORIGIN"}}},
         {"name":"Header Cache-Control","priority":2,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"Cache-Control":"max-age=3600, public"}}},
         {"name":"Header unset X-Powered-By","priority":3,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"unset_header","key":"X-Powered-By"}},
         {"name":"Header X-Empty","priority":4,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-Empty":""}}},
         {"name":"Header X-A","priority":5,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-A":"q"}}}])"},
    {"header takes pending conditions",
     "RewriteCond %{HTTP_USER_AGENT} curl\nHeader set X-Curl 1\nRewriteRule ^a$ /b",
     R"([{"name":"Header X-Curl","priority":1,"stop_on_match":false,
          "conditions":[{"type":"always","value":true},{"type":"ua_regex","value":"curl"}],
          "action":{"type":"set_header","headers":{"X-Curl":"1"}}},
         {"name":"Rewrite ^a$","priority":2,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^a$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/b"}}])"},
    {"FilesMatch block with closing tag alone",
     "<FilesMatch \"\\.(env|log)$\">\n  Require all denied\n</FilesMatch>\nHeader set X-A 1",
     R"([{"name":"Require all denied","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"\\.(env|log)$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Header X-A","priority":2,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-A":"1"}}}])"},
    {"Require all denied outside every block denies the directory, first; Files names the last segment",
     "Require all denied\n<Files .env>\nREQUIRE ALL DENIED\n</Files>\n<FilesMatch>\nRequire all denied",
     R"([{"name":"Require all denied","priority":1,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Require all denied","priority":2,"stop_on_match":false,
          "conditions":[{"type":"filename_regex","value":"^\\.env$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}}])"},
    {"Deny from all denies the directory ahead of earlier rules",
     "RewriteRule ^a$ /b [L]\nOrder deny,allow\nDeny from all",
     R"([{"name":"Deny from all","priority":1,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Rewrite ^a$","priority":2,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":"^a$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/b","last":true}}])"},
    {"Deny from all makes nothing in a file that allows someone back in",
     "Order deny,allow\nDeny from all\nAllow from 127.0.0.1\n<Files x.php>\nDeny from all\n</Files>", "[]"},
    {"Require all granted also keeps Deny from all from denying",
     "Deny from all\n<IfModule mod_authz_core.c>\nRequire all granted\n</IfModule>", "[]"},
    {"Files wildcard and regex forms; Deny beside Require in one block gives one rule",
     "<Files *.php>\ndeny from all\n</Files>\n<Files ~ \"\\.(sql|log)$\">\nRequire all denied\nDeny from all\n</Files>\n"
     "Header set X-A 1",
     R"([{"name":"Deny from all","priority":1,"stop_on_match":false,
          "conditions":[{"type":"filename_regex","value":"^[^/]*\\.php$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Require all denied","priority":2,"stop_on_match":false,
          "conditions":[{"type":"filename_regex","value":"\\.(sql|log)$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Header X-A","priority":3,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-A":"1"}}}])"},
    {"a deny inside Limit, RequireAny or If is never widened; IfModule is transparent",
     "<Limit POST>\nRequire all denied\nDeny from all\n</Limit>\n<RequireAny>\nRequire all denied\n</RequireAny>\n"
     "<If \"%{REMOTE_ADDR} == '1.2.3.4'\">\nRequire all denied\n</If>\n"
     "<IfModule mod_authz_core.c>\n<Files \"[!a-z]?.ini\">\nRequire all denied\n</Files>\n</IfModule>",
     R"([{"name":"Require all denied","priority":1,"stop_on_match":false,
          "conditions":[{"type":"filename_regex","value":"^[^a-z][^/]\\.ini$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}}])"},
    {"nested FilesMatch blocks precede the rule pattern",
     "<FilesMatch a>\n<filesmatch \"b c\">\nRewriteRule ^x$ /y\n</FILESMATCH> trailing\nRewriteRule ^z$ /w",
     R"([{"name":"Rewrite ^x$","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"a","is_rule_pattern":true},
                        {"type":"path_regex","value":"b","is_rule_pattern":true},
                        {"type":"path_regex","value":"^x$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/y"}},
         {"name":"Rewrite ^z$","priority":2,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^z$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/w"}}])"},
    {"Options: last indexes word wins", "Options -Indexes +Indexes FollowSymLinks", "[]",
     R"({"default_index":["index.php","index.html"],"directory_listing":true,"gzip":true,"max_body_size_mb":50,"rewrite_base":""})"},
    {"DirectoryIndex and RewriteBase", "DirectoryIndex home.html index.php\nRewriteBase /shop/ extra\nOptions Indexes -indexes",
     "[]",
     R"({"default_index":["home.html","index.php"],"directory_listing":false,"gzip":true,"max_body_size_mb":50,"rewrite_base":"/shop/"})"},
    {"SetEnvIf makes deny rules",
     "SetEnvIfNoCase User-Agent BadBot bad_bot\nSetEnvIf Referer \"evil\\.com\" spam\nSetEnvIfNoCase REFERER evil spam\n"
     "SetEnvIf Remote_Addr 1.2.3.4 local\nSetEnvIf User-Agent x",
     R"([{"name":"SetEnvIf Block bad_bot","priority":1,"stop_on_match":false,
          "conditions":[{"type":"ua_regex","value":"BadBot"}],"action":{"type":"deny","status":403}},
         {"name":"SetEnvIf Block spam","priority":2,"stop_on_match":false,
          "conditions":[{"type":"referer_regex","value":"\"evil\\.com\""}],"action":{"type":"deny","status":403}},
         {"name":"SetEnvIf Block spam","priority":3,"stop_on_match":false,
          "conditions":[{"type":"referer_regex_nocase","value":"evil"}],"action":{"type":"deny","status":403}}])"},
    {"proxy flags and ProxyPass",
     "RewriteRule ^api/(.*)$ http://127.0.0.1:3000/$1 [P]\nRewriteRule ^b$ http://b/ [proxy]\n"
     "RewriteCond %{HTTP_HOST} ^app\\.\nProxyPass /app http://127.0.0.1:4000/",
     R"([{"name":"Rewrite ^api/(.*)$","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^api/(.*)$","is_rule_pattern":true}],
          "action":{"type":"proxy_pass","target":"http://127.0.0.1:3000/$1","preserve_host":true}},
         {"name":"Rewrite ^b$","priority":2,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^b$","is_rule_pattern":true}],
          "action":{"type":"proxy_pass","target":"http://b/","preserve_host":true}},
         {"name":"ProxyPass /app","priority":3,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/app","is_rule_pattern":true},{"type":"host_regex","value":"^app\\."}],
          "action":{"type":"proxy_pass","target":"http://127.0.0.1:4000/","preserve_host":true}}])"},
    {"stop flags, redirect variants, flags only from the fourth field",
     "RewriteRule ^a$ /a [END]\nRewriteRule ^b$ /b [last,QSA]\nRewriteRule ^c$ /c [R=permanent]\n"
     "RewriteRule ^d$ /d [redirect=301]\nRewriteRule ^e$ /e [L, R=301]\nRewriteRule ^f$ /f [NC] [L]",
     R"([{"name":"Rewrite ^a$","priority":1,"stop_on_match":true,"conditions":[{"type":"path_regex","value":"^a$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/a","last":true}},
         {"name":"Rewrite ^b$","priority":2,"stop_on_match":true,"conditions":[{"type":"path_regex","value":"^b$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/b","last":true}},
         {"name":"Rewrite ^c$","priority":3,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^c$","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/c"}},
         {"name":"Rewrite ^d$","priority":4,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^d$","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/d"}},
         {"name":"Rewrite ^e$","priority":5,"stop_on_match":true,"conditions":[{"type":"path_regex","value":"^e$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/e","last":true}},
         {"name":"Rewrite ^f$","priority":6,"stop_on_match":false,"conditions":[{"type":"path_regex","value":"^f$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"/f"}}])"},
    {"line of 65535 bytes is read", "#" + std::string(65534, 'x') + "\nRedirect /a /b",
     R"([{"name":"Redirect /a","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/a","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/b"}}])"},
    {"line of 65536 bytes ends the reading",
     "Redirect /a /b\n#" + std::string(65535, 'x') + "\nRedirect /c /d",
     R"([{"name":"Redirect /a","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/a","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/b"}}])"},
    {"carriage return counts towards the line limit",
     "Redirect /a /b\r\n#" + std::string(65534, 'x') + "\r\nRedirect /c /d", R"([{"name":"Redirect /a","priority":1,
       "stop_on_match":false,"conditions":[{"type":"path_prefix","value":"/a","is_rule_pattern":true}],
       "action":{"type":"redirect","status":302,"target":"/b"}}])"},
    {"over-long last line without line end", "Redirect /a /b\nRedirect /c " + std::string(65530, 'x'),
     R"([{"name":"Redirect /a","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_prefix","value":"/a","is_rule_pattern":true}],
          "action":{"type":"redirect","status":302,"target":"/b"}}])"},
    {"WordPress front controller",
     "# BEGIN WordPress\n<IfModule mod_rewrite.c>\nRewriteEngine On\n"
     "RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]\nRewriteBase /\nRewriteRule ^index\\.php$ - [L]\n"
     "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\nRewriteRule . /index.php [L]\n"
     "</IfModule>\n# END WordPress\n",
     R"([{"name":"Rewrite .*","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":".*","is_rule_pattern":true}],"action":{"type":"rewrite","target":"-"}},
         {"name":"Rewrite ^index\\.php$","priority":2,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":"^index\\.php$","is_rule_pattern":true}],
          "action":{"type":"rewrite","target":"-","last":true}},
         {"name":"Rewrite .","priority":3,"stop_on_match":true,
          "conditions":[{"type":"path_regex","value":".","is_rule_pattern":true},
                        {"type":"path_not_file","value":true},{"type":"path_not_dir","value":true}],
          "action":{"type":"rewrite","target":"/index.php","last":true}}])",
     R"({"default_index":["index.php","index.html"],"directory_listing":false,"gzip":true,"max_body_size_mb":50,"rewrite_base":"/"})"},
    {"security hardening file",
     "Options -Indexes +FollowSymLinks\nServerSignature Off\n"
     "<FilesMatch \"^\\.(htaccess|htpasswd)$\">\n  Order allow,deny\n  Deny from all\n  Require all denied\n</FilesMatch>\n"
     "<FilesMatch \"\\.(css|js)$\">\n  Header set Cache-Control \"max-age=31536000, public\"\n</FilesMatch>\n"
     "<IfModule mod_headers.c>\n  Header always set X-Content-Type-Options \"nosniff\"\n"
     "  Header always set Referrer-Policy \"strict-origin-when-cross-origin\"\n  Header always unset X-Powered-By\n"
     "  Header always edit Set-Cookie ^(.*)$ $1;HttpOnly\n</IfModule>\n"
     "SetEnvIfNoCase User-Agent \"^libwww-perl\" bad_bot\nDeny from env=bad_bot\n",
     R"([{"name":"Require all denied","priority":1,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"^\\.(htaccess|htpasswd)$","is_rule_pattern":true}],
          "action":{"type":"deny","status":403}},
         {"name":"Header Cache-Control","priority":2,"stop_on_match":false,
          "conditions":[{"type":"path_regex","value":"\\.(css|js)$","is_rule_pattern":true}],
          "action":{"type":"set_header","headers":{"Cache-Control":"max-age=31536000, public"}}},
         {"name":"Header X-Content-Type-Options","priority":3,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"X-Content-Type-Options":"nosniff"}}},
         {"name":"Header Referrer-Policy","priority":4,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"set_header","headers":{"Referrer-Policy":"strict-origin-when-cross-origin"}}},
         {"name":"Header unset X-Powered-By","priority":5,"stop_on_match":false,"conditions":[{"type":"always","value":true}],
          "action":{"type":"unset_header","key":"X-Powered-By"}},
         {"name":"SetEnvIf Block bad_bot","priority":6,"stop_on_match":false,
          "conditions":[{"type":"ua_regex","value":"\"^libwww-perl\""}],"action":{"type":"deny","status":403}}])"},
    {"unknown directives and section tags only",
     "<IfModule mod_php7.c>\nphp_value upload_max_filesize 64M\nphp_flag display_errors Off\n</IfModule>\n"
     "<Directory /var/www>\nAllowOverride All\n</Directory>\nAddType application/x-httpd-php .html\n"
     "AddHandler cgi-script .cgi\nExpiresActive On\nExpiresByType image/png \"access plus 1 year\"\n"
     "<Limit GET POST>\nOrder deny,allow\n</Limit>\nLimitRequestBody 1024\nFileETag None\n",
     "[]"},
};

// An empty fixture that only lets kParseCases run as value-parameterised tests.
class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Outside every block, Require all denied or Deny from all makes one deny rule placed ahead of all
// others. An Allow from anywhere leaves every Deny from all without a rule, and Require all
// granted does the same for a directory-wide one. A deny inside Limit, RequireAny or If makes
// nothing, and IfModule is transparent. Files globs become anchored filename_regex patterns, so
// *.php gives ^[^/]*\.php$, while Files ~ keeps its regex as given.
TEST_P(ParseTable, CompilesToExpectedRuleSet) {
  const ParseCase& c = GetParam();
  // The compiled set goes through toJson and then boost::json::parse, so rules and global can be
  // compared as JSON values.
  boost::json::value got = parsedJson(parseHtaccess(c.input));
  // The failure message prints the whole compiled set, so a mismatch shows every rule, not only
  // the member that differs.
  EXPECT_EQ(got.at("rules"), boost::json::parse(c.rules)) << toJson(parseHtaccess(c.input));
  // A null global means the defaults. Across the cases, only DirectoryIndex, the first word of
  // RewriteBase and the last Indexes word of Options change the settings.
  EXPECT_EQ(got.at("global"), boost::json::parse(c.global ? c.global : kDefaultGlobal));
}

INSTANTIATE_TEST_SUITE_P(Htaccess, ParseTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) {
                           std::string name;
                           // Every character other than a letter or digit becomes an underscore,
                           // so "redirect with status" runs as redirect_with_status. Two names
                           // that differ only in punctuation would give the same test name, which
                           // gtest rejects.
                           for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Searches by exact name. An unknown name throws, so renaming a case breaks the tests that borrow
// its input instead of letting them use something else.
const ParseCase& parseCase(std::string_view name) {
  for (const auto& c : kParseCases) {
    if (c.name == name) return c;
  }
  throw std::logic_error("no such case");
}

TEST(Parser, CrlfParsesLikeLf) {
  // Three cases joined end to end; their rule counts of 1, 3 and 6 give the 10 checked below.
  std::string lf = parseCase("front controller").input + parseCase("WordPress front controller").input +
                   parseCase("security hardening file").input;
  std::string crlf;
  // Every \n becomes \r\n, including those inside the inputs.
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // Comparing the full JSON also covers global settings, such as the RewriteBase / from the second
  // input.
  EXPECT_EQ(toJson(parseHtaccess(crlf)), toJson(parseHtaccess(lf)));
  EXPECT_EQ(parseHtaccess(lf).Rules.size(), 10u);
}

TEST(Parser, LogsFilesMatchBlocks) {
  LogCapture log;
  parseHtaccess("<FilesMatch \"\\.(env|log)$\">\nRequire all denied\n</FilesMatch>\n");
  // The pattern is logged without its quotes, and the block logs once on entry and once on exit.
  EXPECT_EQ(log.count("[DEBUG-PARSER] Entering FilesMatch: \\.(env|log)$\n"), 1);
  EXPECT_EQ(log.count("[DEBUG-PARSER] Exiting FilesMatch\n"), 1);
}

// A long FilesMatch pattern copied into every rule of its block would grow
// with the square of the file size; the copies are capped and the reading
// ends there, keeping the rules built so far.
TEST(Parser, BlockConditionCopiesAreBounded) {
  // Without the cap, one 60000-byte pattern copied into 4000 rules would mean 240 million copied
  // bytes.
  std::string file = "Redirect /first /x\n<FilesMatch " + std::string(60000, 'p') + ">\n";
  for (int i = 0; i < 4000; ++i) file += "Require all denied\n";
  file += "</FilesMatch>\nRedirect /last /x\n";
  // Keeps the 60000-byte debug line for the block out of the test output.
  LogCapture quiet;
  HtaccessConfig c = parseHtaccess(file);
  ASSERT_GT(c.Rules.size(), 1000u);
  // More than 1000 but fewer than all 4000 block rules survive, so the cap stopped the reading
  // inside the block.
  EXPECT_LT(c.Rules.size(), 4000u);
  EXPECT_EQ(c.Rules.front().Name, "Redirect /first");
  // The last kept rule is still a block rule, which shows that Redirect /last after the block was
  // never reached.
  EXPECT_EQ(c.Rules.back().Name, "Require all denied");
  // Priorities stay consecutive from 1 up to the cut, so the last rule's priority equals the
  // count.
  EXPECT_EQ(c.Rules.back().Priority, static_cast<std::int64_t>(c.Rules.size()));
}

// Flag names are upper-cased and keep the text after the first = as their value, colons included.
// Surrounding spaces and brackets, even doubled ones, are dropped, and empty items are skipped. A
// later duplicate replaces an earlier one, as R=301 replaces R=302.
TEST(Parser, Flags) {
  using Flags = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    Flags want;
  } cases[] = {
      {"[L,R=301]", {{"L", ""}, {"R", "301"}}},
      {"  [[nc, qsa ,R=302,R=301]] ", {{"NC", ""}, {"QSA", ""}, {"R", "301"}}},
      {"[E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]", {{"E", "HTTP_AUTHORIZATION:%{HTTP:Authorization}"}}},
      {"[ , ,l]", {{"L", ""}}},
      {"x=", {{"X", ""}}},
      {"[]", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHtaccessFlags(c.text), c.want) << c.text;
}

// ---- rule-set cache and watcher ---------------------------------------------

class WatcherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The first call must report no error and the second must be refused. The one watcher then
    // runs on its own thread for the whole test run.
    ASSERT_FALSE(initHtaccessWatcher(context_.get_executor()));
    EXPECT_TRUE(initHtaccessWatcher(context_.get_executor())) << "a second watcher is refused";
    thread_ = std::thread([this] { context_.run(); });
  }
  // Releasing the guard alone leaves run() busy while the watcher's reads are pending; stop()
  // makes run() return, so join does not block.
  void TearDown() override {
    work_.reset();
    context_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context context_;
  // Keeps run() from returning while the context has no pending work, such as before the first
  // directory is watched.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

// gtest takes ownership of the environment. The variable exists only so that registration happens
// during static initialisation, before the tests run.
const auto* const kWatcherEnvironment = ::testing::AddGlobalTestEnvironment(new WatcherEnvironment);

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// and closed when the next line runs.
void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::trunc) << content; }

// Waits for the watcher without asserting anything about its speed: the
// deadline only keeps a broken watcher from hanging the test run.
bool eventually(const std::function<bool()>& condition) {
  // The final check after the deadline gives the condition one more chance, so a change applied
  // right at the deadline still passes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

bool hasRule(const std::string& dir, const std::string& name) {
  // getHtaccessConfig registers and loads a directory it has not seen, so the first hasRule on a
  // directory also starts watching it.
  auto names = ruleNames(*getHtaccessConfig(dir));
  return std::find(names.begin(), names.end(), name) != names.end();
}

class RuleCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory so that no test
    // sees another's files.
    std::string pattern = ::testing::TempDir() + "rewrite-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string makeDir(const std::string& name) {
    std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    return dir;
  }

  // Events of one inotify instance arrive in order: once a change in a
  // separate watched directory has been applied, every report about earlier
  // changes has been handled too.
  void waitForWatcherToCatchUp() {
    // The counter is shared by every call in the process, so each call waits for a rule name never
    // used before.
    static int round = 0;
    std::string barrier = makeDir("barrier");
    // The barrier is registered before its file is written, so the watcher reports the write.
    getHtaccessConfig(barrier);
    std::string name = "Redirect /round" + std::to_string(++round);
    writeFile(barrier + "/.htaccess", name + " /x\n");
    ASSERT_TRUE(eventually([&] { return hasRule(barrier, name); }));
  }

  std::string root_;
};

TEST_F(RuleCache, FirstRequestRegistersAndLoadsOnce) {
  std::string dir = makeDir("site");
  writeFile(dir + "/.htaccess", "Redirect /a /b\nHeader set X-A 1\n");
  LogCapture log;
  // The first look-up registers the directory and parses its file.
  auto first = getHtaccessConfig(dir);
  auto second = getHtaccessConfig(dir);
  EXPECT_EQ(ruleNames(*first), (std::vector<std::string>{"Redirect /a", "Header X-A"}));
  // The same shared pointer comes back: the second look-up neither re-registers nor re-parses, as
  // the log counts below confirm.
  EXPECT_EQ(first, second) << "a later request reuses the published rule set";
  EXPECT_EQ(log.count("[Htaccess] Now watching for changes in: " + dir + "\n"), 1);
  EXPECT_EQ(log.count("[Htaccess] Parsed Apache-style .htaccess for " + dir + " (2 rules)\n"), 1);
}

// Look-ups made one after another on one thread, as a request's steps make
// them, each give the rule set of their own directory, and a reload is seen
// by the next look-up whichever directories were asked for in between.
TEST_F(RuleCache, LookUpsInTurnGiveEachDirectoryItsOwnRules) {
  std::vector<std::string> dirs;
  for (int i = 0; i < 6; ++i) {
    dirs.push_back(makeDir("site" + std::to_string(i)));
    writeFile(dirs.back() + "/.htaccess", "Redirect /d" + std::to_string(i) + " /x\n");
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      EXPECT_EQ(ruleNames(*getHtaccessConfig(dirs[i])), std::vector<std::string>{"Redirect /d" + std::to_string(i)})
          << round << " " << i;
    }
  }
  writeFile(dirs[0] + "/.htaccess", "Redirect /changed /x\n");
  ASSERT_TRUE(eventually([&] {
    getHtaccessConfig(dirs[1]);
    return hasRule(dirs[0], "Redirect /changed");
  }));
  // Reloading one directory leaves the rule sets of the others alone.
  EXPECT_TRUE(hasRule(dirs[1], "Redirect /d1"));
}

TEST_F(RuleCache, WritingTheFileReloads) {
  std::string dir = makeDir("site");
  writeFile(dir + "/.htaccess", "Redirect /old /x\n");
  // The directory is registered and loaded before the capture starts, so the log holds only the
  // reload.
  ASSERT_TRUE(hasRule(dir, "Redirect /old"));
  LogCapture log;
  writeFile(dir + "/.htaccess", "Redirect /new /x\n");
  ASSERT_TRUE(eventually([&] { return hasRule(dir, "Redirect /new"); }));
  // At least one line is expected, since a single write may be reported more than once.
  EXPECT_GE(log.count("[Htaccess] File changed: " + dir + "/.htaccess, reloading...\n"), 1);
}

TEST_F(RuleCache, FileCreatedAfterFirstRequestIsLoaded) {
  std::string dir = makeDir("site");
  LogCapture log;
  auto initial = getHtaccessConfig(dir);
  // With no file, the published set equals the defaults and nothing is parsed.
  EXPECT_EQ(toJson(*initial), toJson(getDefaultHtaccess()));
  EXPECT_EQ(log.count("[Htaccess] Parsed"), 0);
  // Written elsewhere and moved in, as editors save, then created in place.
  writeFile(root_ + "/staged", "Redirect /moved /x\n");
  // The rename moves the file into the watched directory instead of writing it there, and must
  // still cause a reload.
  fs::rename(root_ + "/staged", dir + "/.htaccess");
  ASSERT_TRUE(eventually([&] { return hasRule(dir, "Redirect /moved"); }));
  std::string sub = makeDir("site2");
  // The directory is registered while it has no file, and the file is then created in place.
  getHtaccessConfig(sub);
  writeFile(sub + "/.htaccess", "Redirect /created /x\n");
  ASSERT_TRUE(eventually([&] { return hasRule(sub, "Redirect /created"); }));
}

TEST_F(RuleCache, ChangesThatReloadNothing) {
  std::string dir = makeDir("site");
  writeFile(dir + "/.htaccess", "Redirect /kept /x\n");
  auto before = getHtaccessConfig(dir);
  // The spelling with a trailing slash is a separate cache entry with its own pointer.
  auto beforeSlash = getHtaccessConfig(dir + "/");
  fs::create_directories(dir + "/sub");
  writeFile(dir + "/other.txt", "Redirect /other /x\n");
  writeFile(dir + "/sub/.htaccess", "Redirect /sub /x\n");
  // Writes to another file and to a subdirectory's .htaccess, and deleting the file itself, must
  // all leave the published set as it was.
  fs::remove(dir + "/.htaccess");
  waitForWatcherToCatchUp();
  EXPECT_EQ(getHtaccessConfig(dir), before) << "deleting the file keeps its rules";
  // The watcher reports the clean form only; the other spelling keeps its entry.
  writeFile(dir + "/.htaccess", "Redirect /rewritten /x\n");
  ASSERT_TRUE(eventually([&] { return hasRule(dir, "Redirect /rewritten"); }));
  // Only the spelling without a slash was reloaded; the slash form still holds the set published
  // before.
  EXPECT_EQ(getHtaccessConfig(dir + "/"), beforeSlash);
}

TEST_F(RuleCache, TouchingTheFileReloadsNothing) {
  std::string dir = makeDir("site");
  writeFile(dir + "/.htaccess", "Redirect /kept /x\n");
  auto before = getHtaccessConfig(dir);
  LogCapture log;
  // What `touch` does: open for writing, close unchanged, set the times.
  ::close(::open((dir + "/.htaccess").c_str(), O_WRONLY | O_CLOEXEC));
  ::utimensat(AT_FDCWD, (dir + "/.htaccess").c_str(), nullptr, 0);
  ::chmod((dir + "/.htaccess").c_str(), 0600);
  // After the open without writing, the time change and the chmod, the barrier shows that the
  // watcher has handled all three.
  waitForWatcherToCatchUp();
  EXPECT_EQ(getHtaccessConfig(dir), before);
  EXPECT_EQ(log.count("[Htaccess] File changed: " + dir + "/.htaccess"), 0);
}

// Fails inside its work, as a reload that throws would, the first two times.
boost::asio::awaitable<void> failingTwice(int run) {
  // The timer makes the throw happen after the coroutine has started running, inside the
  // restarting task rather than when the task is created.
  co_await boost::asio::steady_timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1))
      .async_wait(boost::asio::use_awaitable);
  // Runs 1 and 2 throw, and run 3 returns normally.
  if (run <= 2) throw std::runtime_error("reload " + std::to_string(run) + " broke");
}

TEST(WatcherTask, AFailingTaskIsLoggedAndStartedAgain) {
  boost::asio::io_context context;
  int runs = 0;
  LogCapture log;
  // Each start calls makeTask, which counts the start and passes the run number in.
  auto makeTask = [&runs] { return failingTwice(++runs); };
  detail::spawnRestarting(context.get_executor(), makeTask, std::chrono::milliseconds(0));
  // run() returns once the third run finishes, since a task that returns is not started again and
  // leaves no work behind.
  context.run();
  EXPECT_EQ(runs, 3) << "a task that returns is not started again";
  EXPECT_EQ(log.count("[Htaccess] Watcher error: reload 1 broke\n"), 1);
  EXPECT_EQ(log.count("[Htaccess] Watcher error: reload 2 broke\n"), 1);
}

// A loopback UDP socket whose next read fails with "Connection refused": it
// has sent to a port nobody listens on. A datagram sent to it later from
// that port is read as usual once the failure has been read.
struct RefusedSocket {
  int fd = -1;
  sockaddr_in self{};
  // A loopback port that was bound and then released, so nothing listens on it.
  sockaddr_in closedPort{};

  RefusedSocket() {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof closedPort;
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; closing
    // the probe leaves that port unused.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&closedPort), &size);
    ::close(probe);
    // Non-blocking, so a read with nothing to read returns at once instead of stalling the
    // io_context.
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    // The socket's own address is read back for sendFromClosedPort. Connecting to the released
    // port and sending one byte makes Linux record a Connection refused error, which the next read
    // returns.
    size = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size);
    ::connect(fd, reinterpret_cast<sockaddr*>(&closedPort), sizeof closedPort);
    (void)::send(fd, "x", 1, 0);
  }
  bool failurePending() const {
    pollfd p{fd, 0, 0};
    // POLLERR is reported even with no events requested; the 10-second timeout only keeps a broken
    // setup from hanging.
    return ::poll(&p, 1, 10000) == 1 && (p.revents & POLLERR) != 0;
  }
  // A connected UDP socket accepts datagrams only from its peer, so the sender binds to closedPort
  // to get past that filter.
  void sendFromClosedPort(const void* data, std::size_t size) const {
    int from = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(from, reinterpret_cast<const sockaddr*>(&closedPort), sizeof closedPort);
    ::sendto(from, data, size, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
    ::close(from);
  }
};

TEST(WatcherTask, AReadErrorIsLoggedAndReadingGoesOn) {
  RefusedSocket socket;
  // The refusal must be pending before reading starts, or the read that follows would never meet
  // it.
  ASSERT_TRUE(socket.failurePending());
  boost::asio::io_context context;
  // The descriptor takes over socket.fd and closes it when the descriptor itself is closed.
  boost::asio::posix::stream_descriptor descriptor(context, socket.fd);
  LogCapture log;
  // consumeReports reads the socket as if it were an inotify descriptor, logging read errors and
  // acting on each report it decodes.
  boost::asio::co_spawn(context, detail::consumeReports(descriptor, std::chrono::milliseconds(0)), boost::asio::detached);
  auto runUntilLogged = [&](const std::string& line) {
    return eventually([&] {
      // Runs the context for at most 5 ms per poll, so the coroutine advances between checks.
      context.run_for(std::chrono::milliseconds(5));
      return log.count(line) == 1;
    });
  };
  EXPECT_TRUE(runUntilLogged("[Htaccess] Watcher error: Connection refused\n")) << log.text();
  // A report that comes after the failure is still read and acted on.
  inotify_event overflow{};
  // A bare report with len 0, wd -1 and IN_Q_OVERFLOW in its mask, the shape inotify uses when its
  // queue overflowed.
  overflow.wd = -1;
  overflow.mask = IN_Q_OVERFLOW;
  socket.sendFromClosedPort(&overflow, sizeof overflow);
  EXPECT_TRUE(runUntilLogged("[Htaccess] Watcher error: inotify event queue overflowed; changes were lost\n"))
      << log.text();
  EXPECT_EQ(log.count("[Htaccess] Watcher error: Connection refused\n"), 1) << "the failure was read once";
  // Closing the descriptor cancels the pending read, so the final run() can return.
  descriptor.close();
  context.run();
}

TEST_F(RuleCache, MissingDirectoryGetsDefaultsAndRetriesTheWatch) {
  std::string dir = root_ + "/does-not-exist";
  LogCapture log;
  // Each look-up tries the watch again, so two look-ups log two failures, and both return
  // defaults.
  EXPECT_EQ(toJson(*getHtaccessConfig(dir)), toJson(getDefaultHtaccess()));
  EXPECT_EQ(toJson(*getHtaccessConfig(dir)), toJson(getDefaultHtaccess()));
  EXPECT_EQ(log.count("[Htaccess] Failed to watch " + dir + ": No such file or directory\n"), 2);
  // Once the directory exists, the next request registers it and loads its file.
  makeDir("does-not-exist");
  writeFile(dir + "/.htaccess", "Redirect /late /x\n");
  // No eventually here: the first look-up after the directory exists registers it and loads the
  // file at once.
  EXPECT_TRUE(hasRule(dir, "Redirect /late"));
  EXPECT_EQ(log.count("[Htaccess] Now watching for changes in: " + dir + "\n"), 1);
}

TEST_F(RuleCache, ReplacedDirectoryIsWatchedAnew) {
  // The directory is replaced once by renaming it away and once by deleting it; either way a new
  // directory then appears under the same name.
  const std::function<void(const std::string&)> replacements[] = {
      [this](const std::string& dir) { fs::rename(dir, dir + ".old"); },
      [](const std::string& dir) { fs::remove_all(dir); },
  };
  int n = 0;
  for (const auto& moveAway : replacements) {
    std::string dir = makeDir("site" + std::to_string(++n));
    writeFile(dir + "/.htaccess", "Redirect /before /x\n");
    ASSERT_TRUE(hasRule(dir, "Redirect /before"));
    moveAway(dir);
    // A new directory under the old name, which the earlier watch does not cover.
    makeDir("site" + std::to_string(n));
    writeFile(dir + "/.htaccess", "Redirect /after /x\n");
    EXPECT_TRUE(eventually([&] { return hasRule(dir, "Redirect /after"); })) << n;
    writeFile(dir + "/.htaccess", "Redirect /edited /x\n");
    // An edit after the first reload shows that the new directory itself, not only its name, is
    // being watched.
    EXPECT_TRUE(eventually([&] { return hasRule(dir, "Redirect /edited"); })) << "the new directory is watched " << n;
  }
}

TEST_F(RuleCache, EveryNameOfADirectoryIsReloaded) {
  std::string dir = makeDir("site");
  std::string link = root_ + "/link";
  // The same directory under two names, each with its own cache entry.
  fs::create_directory_symlink(dir, link);
  writeFile(dir + "/.htaccess", "Redirect /one /x\n");
  ASSERT_TRUE(hasRule(dir, "Redirect /one"));
  ASSERT_TRUE(hasRule(link, "Redirect /one"));
  writeFile(dir + "/.htaccess", "Redirect /two /x\n");
  // One write must reload the entries for both names.
  EXPECT_TRUE(eventually([&] { return hasRule(dir, "Redirect /two") && hasRule(link, "Redirect /two"); }));
}

TEST_F(RuleCache, UnusableFilesGiveDefaults) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::vector<std::string> rules;
  } cases[] = {
      {"only white space", [](const std::string& p) { writeFile(p, " \n\t\r\n"); }, {}},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, {}},
      {"a FIFO without writer", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, {}},
      {"sparse, far larger than the read limit",
       [](const std::string& p) {
         // Writes the rule, then extends the file to 3 GiB with a hole; only the start is read, so
         // the rule is still found.
         writeFile(p, "Redirect /a /b\n");
         ::truncate(p.c_str(), 3ll << 30);
       },
       {"Redirect /a"}},
      {"rules past 8 MiB are not read",
       [](const std::string& p) {
         // Builds the file from whole 1024-byte comment lines while one more fits below 8 MiB
         // minus 15. Redirect /c /d, 15 bytes with its line end, then ends exactly at 8 MiB and is
         // read, while Redirect /e /f lies past the limit and is not.
         std::string head = "Redirect /a /b\n";
         std::string line = "#" + std::string(1022, '-') + "\n";
         std::string content = head;
         while (content.size() + line.size() <= (8u << 20) - 15) content += line;
         // Newlines fill the remaining gap, bringing the size to exactly 8 MiB minus 15.
         content += std::string((8u << 20) - 15 - content.size(), '\n');
         writeFile(p, content + "Redirect /c /d\nRedirect /e /f\n");
       },
       {"Redirect /a", "Redirect /c"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string dir = makeDir("case" + std::to_string(++n));
    c.make(dir + "/.htaccess");
    LogCapture log;
    EXPECT_EQ(ruleNames(*getHtaccessConfig(dir)), c.rules) << c.name;
    // Files that yield no rules must not even log an empty parse.
    if (c.rules.empty()) {
      EXPECT_EQ(log.count("[Htaccess] Parsed"), 0) << c.name;
    }
  }
}

TEST_F(RuleCache, ConcurrentReadersSeeWholeRuleSets) {
  std::string dir = makeDir("site");
  // Each version holds two rules with the same name, so a set mixed from two versions, or caught
  // half built, shows as a count other than 2 or as differing names.
  writeFile(dir + "/.htaccess", "Redirect /v0 /x\nRedirect /v0 /y\n");
  getHtaccessConfig(dir);
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        auto c = getHtaccessConfig(dir);
        if (c->Rules.size() != 2 || c->Rules[0].Name != c->Rules[1].Name) ++torn;
      }
    });
  }
  for (int v = 1; v <= 20; ++v) {
    std::string name = "Redirect /v" + std::to_string(v);
    // Writing to .tmp and renaming replaces the file in one step, so no half-written version is
    // ever in place.
    writeFile(dir + "/.tmp", name + " /x\n" + name + " /y\n");
    fs::rename(dir + "/.tmp", dir + "/.htaccess");
    // Each version is awaited before the next, so the readers run against every published set.
    ASSERT_TRUE(eventually([&] { return hasRule(dir, name); }));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

TEST(SortRules, LowestPriorityFirst) {
  std::vector<Rule> rules(3);
  rules[0].Priority = 3;
  rules[1].Priority = 1;
  rules[2].Priority = 2;
  // Sorts by Priority in ascending order, so priority 1 comes first.
  sortRules(rules);
  EXPECT_EQ(rules[0].Priority, 1);
  EXPECT_EQ(rules[1].Priority, 2);
  EXPECT_EQ(rules[2].Priority, 3);
}

}  // namespace
}  // namespace torvane::rewrite
