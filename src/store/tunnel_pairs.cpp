// The (AppPath, Owner) pairs of the registered tunnel domains, kept as a sorted
// list rebuilt from the database at most every 10 seconds.
#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "store/store.hpp"

namespace torvane::store {
namespace {

using detail::Clock;
using AppPair = std::pair<std::string, std::string>;

constexpr auto kPairsLifetime = std::chrono::seconds(10);

struct TunnelPairs {
  std::shared_mutex mutex;
  std::vector<AppPair> sorted;
  std::optional<Clock::time_point> builtAt;
};

TunnelPairs& tunnelPairs() {
  static TunnelPairs* pairs = new TunnelPairs();  // lives for the process
  return *pairs;
}

std::string_view ownerOrRoot(std::string_view owner) { return owner.empty() ? std::string_view("root") : owner; }

bool isTunnelType(std::string_view serviceType) {
  return serviceType == "tunnel_proxy" || serviceType == "web_tunnel_proxy";
}

// Reads the pairs from the main database; nullopt when the walk failed.
std::optional<std::vector<AppPair>> readTunnelPairs() {
  std::vector<AppPair> pairs;
  std::shared_ptr<Database> db = mainDb();
  if (!db) return pairs;
  Error error = sqlForEach(*db, "Domains", [&](std::string_view, std::string_view value) {
    DomainRecord record = decodeDomainRecord(value);
    if (isTunnelType(record.ServiceType)) {
      pairs.emplace_back(std::move(record.AppPath), std::string(ownerOrRoot(record.Owner)));
    }
    return Error();
  });
  if (error) return std::nullopt;
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

bool contains(const std::vector<AppPair>& sorted, std::string_view appPath, std::string_view owner) {
  auto below = [](const AppPair& pair, std::pair<std::string_view, std::string_view> key) {
    return std::pair<std::string_view, std::string_view>(pair.first, pair.second) < key;
  };
  auto key = std::pair(appPath, owner);
  auto found = std::lower_bound(sorted.begin(), sorted.end(), key, below);
  return found != sorted.end() && found->first == appPath && found->second == owner;
}

}  // namespace

bool isTunnelAppPair(std::string_view appPath, std::string_view owner) {
  return detail::isTunnelAppPairAt(appPath, owner, Clock::now());
}

namespace detail {

bool isTunnelAppPairAt(std::string_view appPath, std::string_view owner, Clock::time_point now) {
  TunnelPairs& cache = tunnelPairs();
  owner = ownerOrRoot(owner);
  {
    std::shared_lock lock(cache.mutex);
    if (cache.builtAt && now - *cache.builtAt < kPairsLifetime) return contains(cache.sorted, appPath, owner);
  }
  std::optional<std::vector<AppPair>> fresh = readTunnelPairs();  // no lock held while reading
  std::unique_lock lock(cache.mutex);
  if (fresh) cache.sorted = std::move(*fresh);  // a failed walk keeps the last good set for another period
  cache.builtAt = now;
  return contains(cache.sorted, appPath, owner);
}

}  // namespace detail

}  // namespace torvane::store
