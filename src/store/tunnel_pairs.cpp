// The (AppPath, Owner) pairs of the registered tunnel domains, kept as a sorted
// list that is rebuilt from the database in the background once it is 10
// seconds old; requests read the last list built.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
  std::shared_ptr<const std::vector<AppPair>> sorted;  // null before the first build
  Clock::time_point builtAt;
  bool refreshing = false;  // a rebuild is under way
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

// Reads the database (no lock held meanwhile) and publishes the new list; a
// failed walk keeps the last list for another period.
void rebuild(const detail::ClockReading& now) {
  std::optional<std::vector<AppPair>> fresh = readTunnelPairs();
  auto published = fresh ? std::make_shared<const std::vector<AppPair>>(std::move(*fresh)) : nullptr;
  TunnelPairs& cache = tunnelPairs();
  std::unique_lock lock(cache.mutex);
  if (published) cache.sorted = std::move(published);
  if (!cache.sorted) cache.sorted = std::make_shared<const std::vector<AppPair>>();
  cache.builtAt = now();
  cache.refreshing = false;
}

}  // namespace

bool isTunnelAppPair(std::string_view appPath, std::string_view owner) {
  return detail::isTunnelAppPairWith(
      appPath, owner, [] { return Clock::now(); },
      [](std::function<void()> refresh) { boost::asio::post(blockingPool(), std::move(refresh)); });
}

namespace detail {

bool isTunnelAppPairAt(std::string_view appPath, std::string_view owner, Clock::time_point now) {
  return isTunnelAppPairWith(
      appPath, owner, [now] { return now; }, [](std::function<void()> refresh) { refresh(); });
}

bool isTunnelAppPairWith(std::string_view appPath, std::string_view owner, const ClockReading& now,
                         const BackgroundRunner& runInBackground) {
  TunnelPairs& cache = tunnelPairs();
  owner = ownerOrRoot(owner);
  std::shared_ptr<const std::vector<AppPair>> sorted;
  bool startRefresh = false;
  {
    std::unique_lock lock(cache.mutex);
    sorted = cache.sorted;
    if (sorted && !cache.refreshing && now() - cache.builtAt >= kPairsLifetime) {
      cache.refreshing = startRefresh = true;
    }
  }
  // Only the very first use waits for a read; a caller that starts the
  // process early can avoid even that one.
  if (!sorted) {
    rebuild(now);
    std::shared_lock lock(cache.mutex);
    sorted = cache.sorted;
  } else if (startRefresh) {
    runInBackground([now] { rebuild(now); });
    std::shared_lock lock(cache.mutex);
    sorted = cache.sorted;  // the new list when the rebuild already ran
  }
  return contains(*sorted, appPath, owner);
}

}  // namespace detail

}  // namespace torvane::store
