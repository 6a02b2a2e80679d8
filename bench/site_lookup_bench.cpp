// What a request for a known host costs before any file is served: the
// domain-cache hit, the owner's user-file read (owners other than root), the
// web settings and the rule-set lookup. Run in Release:
//   build-release/bench/site_lookup_bench
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rewrite/rewrite.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace torvane;

struct Fixture {
  fs::path root = fs::temp_directory_path() / "torvane-site-lookup-bench";
  boost::asio::io_context loop;
  // Keeps loop.run() from returning while nothing is queued, so the watcher's loop stays up.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(loop);
  std::thread runner;
  Fixture() {
    // The watcher is registered before the thread starts running the loop.
    rewrite::initHtaccessWatcher(loop.get_executor());
    runner = std::thread([this] { loop.run(); });
    // Detached and never joined; the fixture is a function-local static that lives until exit.
    runner.detach();
    fs::create_directories(root / "config");
    fs::create_directories(root / "users");
    fs::create_directories(root / "site");
    std::ofstream(root / "users" / "alice.json") << R"({"suspended":false,"email":"alice@example.com"})";
    store::detail::initDatabasesIn((root / "config").string());
    auto db = store::mainDb();
    // Two hosts on the same site directory: alice.example is owned by alice and root.example by
    // root, so BM_KnownHostBeforeServing can take or skip the user-file read.
    store::sqlPut(*db, "Domains", "alice.example",
                  R"({"domain":"alice.example","owner":"alice","app_path":")" + (root / "site").string() + R"("})");
    store::sqlPut(*db, "Domains", "root.example",
                  R"({"domain":"root.example","owner":"root","app_path":")" + (root / "site").string() + R"("})");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DomainCacheHit(benchmark::State& state) {
  fixture();
  // The first call, outside the timed loop, fills the cache, so every timed call is a hit.
  store::findDomainRecordCached("alice.example");
  for (auto _ : state) benchmark::DoNotOptimize(store::findDomainRecordCached("alice.example"));
}
BENCHMARK(BM_DomainCacheHit)->ThreadRange(1, 2);

void BM_DomainMissReadsDatabase(benchmark::State& state) {
  fixture();
  // The uncached lookup each time, for comparison with the cache hit.
  for (auto _ : state) benchmark::DoNotOptimize(store::findDomainRecord("alice.example"));
}
BENCHMARK(BM_DomainMissReadsDatabase);

void BM_UserFileRead(benchmark::State& state) {
  std::string users = (fixture().root / "users").string();
  for (auto _ : state) benchmark::DoNotOptimize(store::detail::isUserSuspendedIn(users, "alice"));
}
BENCHMARK(BM_UserFileRead)->ThreadRange(1, 2);

void BM_WebSettings(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(store::getWebConfig());
}
BENCHMARK(BM_WebSettings)->ThreadRange(1, 2);

void BM_KnownHostBeforeServing(benchmark::State& state) {
  // Arg(1) measures the host owned by alice, Arg(0) the host owned by root.
  const bool alice = state.range(0) == 1;
  std::string host = alice ? "alice.example" : "root.example";
  std::string users = (fixture().root / "users").string();
  for (auto _ : state) {
    auto record = store::findDomainRecordCached(host);
    // Root's hosts skip the user-file read, so the two arguments differ by exactly that read.
    if (record->Owner != "root") benchmark::DoNotOptimize(store::detail::isUserSuspendedIn(users, record->Owner));
    benchmark::DoNotOptimize(store::getWebConfig());
    benchmark::DoNotOptimize(rewrite::getHtaccessConfig(store::findRecordPath(host)));
  }
  state.SetLabel(alice ? "owner alice" : "owner root");
}
BENCHMARK(BM_KnownHostBeforeServing)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
