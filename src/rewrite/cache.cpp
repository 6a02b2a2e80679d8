// The rule-set cache: one published rule set per directory path, loaded on
// first use and replaced whenever the watcher reports a change.
#include <algorithm>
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
  // `entry` now holds the replaced rule set, released here outside the lock.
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

std::shared_ptr<const HtaccessConfig> getHtaccessConfig(std::string_view dir) {
  detail::watchOnFirstUse(dir);
  if (auto config = findCached(dir)) return config;
  // Not watchable, and not loaded yet.
  loadHtaccessToCache(dir);
  if (auto config = findCached(dir)) return config;
  return std::make_shared<const HtaccessConfig>(getDefaultHtaccess());  // not reached: entries are never removed
}

}  // namespace torvane::rewrite
