// Cost of the rule-set lookup that every request makes (several times), of
// compiling a large .htaccess file, and of evaluating a 50-rule file per
// request.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "rewrite/rewrite.hpp"

namespace {

using namespace torvane::rewrite;

// One watcher for the whole run, as in the server.
struct RunningWatcher {
  // The loop the watcher is registered on, run by its own thread for the rest of the process.
  boost::asio::io_context context;
  // Keeps context.run() from returning while no handler is queued, so the thread stays alive to
  // serve the watcher between file events.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  RunningWatcher() {
    // Registration happens on the executor before the thread starts running the loop.
    initHtaccessWatcherOrExit(context.get_executor());
    thread = std::thread([this] { context.run(); });
  }
};

const std::string& hotDirectory() {
  // Initialised before `dir` on the first call, so the watcher is running before the file is
  // written and first looked up. Never deleted: a std::thread destroyed while still joinable would
  // call std::terminate at exit.
  static RunningWatcher* watcher = new RunningWatcher;
  // A function-local static is initialised once even when several benchmark threads call at the
  // same time, so every thread gets the same directory.
  static const std::string dir = [] {
    std::string pattern = "/tmp/rewrite-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream(pattern + "/.htaccess") << "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\n"
                                             "RewriteRule . /index.php [L]\n";
    // The first lookup happens here, outside any timed loop, so the benchmark times only the
    // lookups that follow it.
    getHtaccessConfig(pattern);
    return pattern;
  }();
  (void)watcher;
  return dir;
}

void BM_GetHtaccessConfigHot(benchmark::State& state) {
  const std::string& dir = hotDirectory();
  // With ThreadRange(1, 8), up to eight threads look up the same directory at once.
  for (auto _ : state) benchmark::DoNotOptimize(getHtaccessConfig(dir));
}
BENCHMARK(BM_GetHtaccessConfigHot)->ThreadRange(1, 8)->UseRealTime();

// A front controller, hardening blocks, redirects and headers, repeated to
// 1,000 lines.
std::string thousandLineFile() {
  const std::string block =
      "# site rules\n"
      "RewriteEngine On\n"
      "RewriteBase /\n"
      "RewriteCond %{HTTP_HOST} !^www\\. [NC]\n"
      "RewriteRule ^(.*)$ https://www.example.com/$1 [R=301,L]\n"
      "RewriteCond %{REQUEST_FILENAME} !-f\n"
      "RewriteCond %{REQUEST_FILENAME} !-d\n"
      "RewriteRule . /index.php [L]\n"
      "Redirect 301 /old-page /new-page\n"
      "<FilesMatch \"\\.(env|log|bak|sql)$\">\n"
      "  Require all denied\n"
      "</FilesMatch>\n"
      "<IfModule mod_headers.c>\n"
      "  Header always set X-Frame-Options SAMEORIGIN\n"
      "  Header set Cache-Control \"max-age=3600, public\"\n"
      "  Header unset X-Powered-By\n"
      "</IfModule>\n"
      "SetEnvIfNoCase User-Agent BadBot bad_bot\n"
      "Options -Indexes\n"
      "ErrorDocument 404 /404.html\n";  // 20 lines
  std::string file;
  // 50 copies of the 20-line block make 1,000 lines.
  for (int i = 0; i < 50; ++i) file += block;
  return file;
}

void BM_ParseThousandLineFile(benchmark::State& state) {
  const std::string file = thousandLineFile();
  std::size_t rules = 0;
  for (auto _ : state) {
    HtaccessConfig config = parseHtaccess(file);
    // Kept from the last iteration and reported as a counter, which shows the parse produced
    // rules.
    rules = config.Rules.size();
    benchmark::DoNotOptimize(config);
  }
  state.counters["rules"] = static_cast<double>(rules);
  // Iterations times the file size, so the report also shows parsing throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseThousandLineFile);

// A site's rule file of 50 rules: redirects, hardening blocks, bot blocks,
// headers and a WordPress front controller at the end, the shape of a
// well-kept shared-hosting site.
std::string fiftyRuleFile() {
  // Counting rule lines: 20 Redirect, 8 FilesMatch, 8 SetEnvIfNoCase, 5 Header set, 1 Header
  // unset, 1 host RewriteRule, 5 legacy RewriteRule, then the index.php rule and the front
  // controller make 50.
  std::string file = "RewriteEngine On\nRewriteBase /\n";
  for (int i = 0; i < 20; ++i) file += "Redirect 301 /old-" + std::to_string(i) + " /new-" + std::to_string(i) + "\n";
  for (int i = 0; i < 8; ++i) {
    file += "<FilesMatch \"\\.(env|log|bak|sql|ini" + std::to_string(i) + ")$\">\n  Require all denied\n</FilesMatch>\n";
  }
  for (const char* bot : {"AhrefsBot", "SemrushBot", "MJ12bot", "DotBot", "BLEXBot", "PetalBot", "Bytespider",
                          "GPTBot"}) {
    file += std::string("SetEnvIfNoCase User-Agent ") + bot + " bad_bot\n";
  }
  for (const char* h : {"X-Frame-Options SAMEORIGIN", "X-Content-Type-Options nosniff",
                        "Referrer-Policy strict-origin-when-cross-origin", "Permissions-Policy interest-cohort=()",
                        "X-XSS-Protection \"1; mode=block\""}) {
    file += std::string("Header always set ") + h + "\n";
  }
  file += "Header unset X-Powered-By\n";
  file += "RewriteCond %{HTTP_HOST} ^example\\.org$ [NC]\nRewriteRule ^(.*)$ https://www.example.com/$1 [R=301,L]\n";
  for (int i = 0; i < 5; ++i) file += "RewriteRule ^legacy" + std::to_string(i) + "/(.*)$ /archive/$1\n";
  file += "RewriteRule ^index\\.php$ - [L]\n"
          "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\n"
          "RewriteRule . /index.php [L]\n";
  return file;
}

class NullWriter final : public torvane::http::ResponseWriter {
 public:
  torvane::http::Header& header() override { return header_; }
  // Only the first status is kept; later calls leave it as it is.
  void writeHeader(int status) override { status_ = status_ ? status_ : status; }
  torvane::http::Task<torvane::Error> write(std::string_view) override { co_return torvane::Error(); }
  torvane::http::Task<torvane::Error> flush() override { co_return torvane::Error(); }
  int status() const override { return status_; }
  bool headSent() const override { return false; }
  bool discardUnsent() override { return true; }
  void abort() override {}

 private:
  torvane::http::Header header_;
  int status_ = 0;
};

// One request walking all 50 rules (a pretty permalink that ends at the
// front controller), including its log lines and file tests.
void BM_Evaluate50RuleFile(benchmark::State& state) {
  // Built on the first run only, so repeated runs of the benchmark reuse the same directory and
  // files.
  static const std::string dir = [] {
    std::string pattern = "/tmp/rewrite-bench-eval-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream(pattern + "/.htaccess") << fiftyRuleFile();
    std::ofstream(pattern + "/index.php") << "<?php";
    (void)hotDirectory();  // the watcher runs, as in the server
    return pattern;
  }();
  // Read once before timing, for the counter reported after the loop.
  std::size_t rules = getHtaccessConfig(dir)->Rules.size();
  boost::asio::io_context ioc;
  // The loop runs inside one coroutine because applyHtaccessRules must be awaited; ioc.run()
  // returns once the coroutine finishes after the state's loop ends.
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          // A fresh request and writer each time, since evaluation rewrites r.path and may set the
          // writer's status.
          torvane::http::Request r;
          r.method = "GET";
          r.path = r.rawPath = "/2024/05/hello-world/";
          r.host = "www.example.com";
          r.remoteAddr = "203.0.113.5:5000";
          r.header.set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
          NullWriter w;
          bool answered = co_await applyHtaccessRules(w, r, dir, dir);
          // The path names no file or directory under `dir`, so both conditions hold and the last
          // rule rewrites it to /index.php; anything else, or an answer written by the rules,
          // stops the run.
          if (answered || r.path != "/index.php") std::abort();
        }
      },
      boost::asio::detached);
  ioc.run();
  state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_Evaluate50RuleFile)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The parser and the cache log to standard error; keep the report readable.
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  // Standard error now points at /dev/null, so messages written during the runs are dropped, while
  // the report goes to standard output.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
