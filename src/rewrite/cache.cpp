// The rule-set cache: one published rule set per directory path, loaded on
// first use and replaced whenever the watcher reports a change.
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

namespace torvane::rewrite {
namespace {

// A .htaccess is read up to this size and parsed from what was read, so a
// huge (or sparse) file cannot exhaust memory.
constexpr std::size_t kMaxHtaccessBytes = 8u << 20;

struct HtaccessCache {
  std::shared_mutex mutex;  // the cache lock; taken after the watch lock, never before it
  std::unordered_map<std::string, CachedHtaccess, detail::StringHash, std::equal_to<>> entries;
  // Moves on with every change to what a look-up gives or does: a rule set
  // stored, a directory's watch dropped.
  std::atomic<std::uint64_t> version{0};
};

HtaccessCache& htaccessCache() {
  // Never destroyed: readers may run until the process ends.
  static auto* cache = new HtaccessCache;
  return *cache;
}

std::shared_ptr<const HtaccessConfig> findCached(std::string_view dir) {
  auto& cache = htaccessCache();
  std::shared_lock lock(cache.mutex);
  auto it = cache.entries.find(dir);
  return it == cache.entries.end() ? nullptr : it->second.Config;
}

void storeEntry(std::string_view dir, std::shared_ptr<const HtaccessConfig> config) {
  CachedHtaccess entry{std::move(config), std::chrono::system_clock::now()};
  auto& cache = htaccessCache();
  {
    std::unique_lock lock(cache.mutex);
    auto it = cache.entries.find(dir);
    if (it == cache.entries.end()) {
      cache.entries.emplace(std::string(dir), std::move(entry));
      return;
    }
    std::swap(it->second, entry);
  }
  cache.version.fetch_add(1, std::memory_order_release);
  // `entry` now holds the replaced rule set, released here outside the lock.
}

// The last directories this thread looked up and what they gave, good while
// the cache's version is the one they were found at. A request asks for its
// site's rule set several times, and each look-up through the cache takes
// the watch lock and the cache lock with a hash look-up under each.
struct RecentLookups {
  struct Entry {
    std::string dir;
    std::shared_ptr<const HtaccessConfig> config;
  };
  std::uint64_t version = 0;
  std::array<Entry, 4> entries;
  std::size_t next = 0;

  std::shared_ptr<const HtaccessConfig> find(std::string_view dir, std::uint64_t current) {
    if (current != version) {
      // Whatever was found before may be out of date: nothing is kept.
      for (Entry& e : entries) e.config.reset();
      version = current;
      return nullptr;
    }
    for (const Entry& e : entries) {
      if (e.config && e.dir == dir) return e.config;
    }
    return nullptr;
  }
  void remember(std::string_view dir, std::uint64_t foundAt, const std::shared_ptr<const HtaccessConfig>& config) {
    if (foundAt != version) return;
    Entry& e = entries[next];
    next = (next + 1) % entries.size();
    e.dir.assign(dir);
    e.config = config;
  }
};

RecentLookups& recentLookups() {
  thread_local RecentLookups recent;
  return recent;
}

}  // namespace

void sortRules(std::vector<Rule>& rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.Priority < b.Priority; });
}

void loadHtaccessToCache(std::string_view dir) {
  HtaccessConfig config = getDefaultHtaccess();
  // Up to 8 MiB of a regular file; a FIFO named .htaccess cannot stall the
  // request (and the watch lock) waiting for a writer.
  auto content = readRegularFile(joinPath({dir, ".htaccess"}), kMaxHtaccessBytes);
  if (content && !trimSpace(*content).empty()) {
    config = parseHtaccess(*content);
    logf("[Htaccess] Parsed Apache-style .htaccess for %s (%d rules)", dir, config.Rules.size());
  }
  sortRules(config.Rules);
  storeEntry(dir, std::make_shared<const HtaccessConfig>(std::move(config)));
}

void detail::forgetRecentLookups() { htaccessCache().version.fetch_add(1, std::memory_order_release); }

std::shared_ptr<const HtaccessConfig> getHtaccessConfig(std::string_view dir) {
  RecentLookups& recent = recentLookups();
  // Read before the look-up: a change made while it runs leaves what it
  // found out of date at once.
  std::uint64_t version = htaccessCache().version.load(std::memory_order_acquire);
  if (auto config = recent.find(dir, version)) return config;
  // A directory that could not be watched is not remembered: the next
  // look-up tries (and logs) the watch again.
  bool watched = detail::watchOnFirstUse(dir);
  auto config = findCached(dir);
  if (!config) {
    // Not watchable, and not loaded yet.
    loadHtaccessToCache(dir);
    config = findCached(dir);
  }
  if (!config) return std::make_shared<const HtaccessConfig>(getDefaultHtaccess());  // not reached: entries are never removed
  if (watched) recent.remember(dir, version, config);
  return config;
}

}  // namespace torvane::rewrite
