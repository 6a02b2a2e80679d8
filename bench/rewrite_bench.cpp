// Cost of the rule-set lookup that every request makes (several times), and
// of compiling a large .htaccess file.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  RunningWatcher() {
    initHtaccessWatcherOrExit(context.get_executor());
    thread = std::thread([this] { context.run(); });
  }
};

const std::string& hotDirectory() {
  static RunningWatcher* watcher = new RunningWatcher;
  static const std::string dir = [] {
    std::string pattern = "/tmp/rewrite-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream(pattern + "/.htaccess") << "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\n"
                                             "RewriteRule . /index.php [L]\n";
    getHtaccessConfig(pattern);
    return pattern;
  }();
  (void)watcher;
  return dir;
}

void BM_GetHtaccessConfigHot(benchmark::State& state) {
  const std::string& dir = hotDirectory();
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
  for (int i = 0; i < 50; ++i) file += block;
  return file;
}

void BM_ParseThousandLineFile(benchmark::State& state) {
  const std::string file = thousandLineFile();
  std::size_t rules = 0;
  for (auto _ : state) {
    HtaccessConfig config = parseHtaccess(file);
    rules = config.Rules.size();
    benchmark::DoNotOptimize(config);
  }
  state.counters["rules"] = static_cast<double>(rules);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseThousandLineFile);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The parser and the cache log to standard error; keep the report readable.
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
