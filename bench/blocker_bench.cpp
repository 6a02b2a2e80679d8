// Per-request cost of the address blocker with 10,000 CIDR blocks, 10,000
// exact entries and 100,000 tracked addresses, from one and two threads,
// beside the plain walk over the entries (each CIDR entry parsed at every
// check) that the index replaces. Run in Release:
//   build-release/bench/blocker_bench
// The per-request figure is the "time" column divided by the thread count
// (Google Benchmark reports CPU time per iteration of each thread).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blocker/address_set.hpp"
#include "blocker/blocker.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace torvane;

constexpr int kCidrEntries = 10'000;
constexpr int kExactEntries = 10'000;
constexpr int kTracked = 100'000;

std::string cidrEntry(int i) { return "100." + std::to_string(64 + i / 256) + "." + std::to_string(i % 256) + ".0/24"; }
std::string exactEntry(int i) { return "203." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".9"; }
// Inside no entry: 198.18.0.0/15 holds 131,072 addresses.
std::string trackedAddress(int i) { return "198." + std::to_string(18 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

struct Fixture {
  fs::path root = fs::temp_directory_path() / "torvane-blocker-bench";
  std::vector<std::string> entries;
  std::vector<std::string> tracked;

  Fixture() {
    fs::remove_all(root);
    fs::create_directories(root);
    store::detail::initDatabasesIn(root.string());
    sqlite3* db = nullptr;
    sqlite3_open((root / "ipblocker.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO domain (bucket, domain, value) VALUES ('fail2ban_blocked', ?, ?)", -1,
                       &put, nullptr);
    for (int i = 0; i < kCidrEntries + kExactEntries; ++i) {
      entries.push_back(i < kCidrEntries ? cidrEntry(i) : exactEntry(i - kCidrEntries));
      std::string record = R"({"ip":")" + entries.back() + R"(","owner":"root","scope":"SYSTEM"})";
      sqlite3_bind_text(put, 1, entries.back().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(put, 2, record.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(put);
      sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    Config config;
    config.IpBlockerRetrieval = "1000000000";  // measure counting, not blocking
    torvane::detail::setConfigForTests(config);
    blocker::loadWhitelistCache();
    blocker::loadBlockedIPCache();
    for (int i = 0; i < kTracked; ++i) {
      tracked.push_back(trackedAddress(i));
      blocker::trackIpBlockerRequest(tracked.back(), "alice.example", "/", "alice");
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The common request: an address in no list, inside no block, already tracked.
void BM_TrackPassingAddress(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(blocker::trackIpBlockerRequest(f.tracked[i % kTracked], "alice.example", "/", "alice"));
    i += 13;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackPassingAddress)->ThreadRange(1, 2)->UseRealTime();

// An address inside one of the CIDR blocks: refused before any counting.
void BM_TrackBlockedByCidr(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(blocker::trackIpBlockerRequest("100.80.7.1", "alice.example", "/", "alice"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackBlockedByCidr)->ThreadRange(1, 2)->UseRealTime();

// The peer: the same answer from a walk over every entry, each one holding
// "/" parsed at the check.
void BM_WalkEveryEntry(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const blocker::internal::ParsedAddress address = blocker::internal::parseAddress("198.18.3.4");
    bool hit = false;
    for (const std::string& entry : f.entries) {
      if (entry == "198.18.3.4") hit = true;
      if (entry.find('/') == std::string::npos) continue;
      auto block = blocker::internal::parseNetwork(entry);
      if (block && block->family == address.family && block->first <= address.v4 && address.v4 <= block->last) hit = true;
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WalkEveryEntry);

}  // namespace

BENCHMARK_MAIN();
