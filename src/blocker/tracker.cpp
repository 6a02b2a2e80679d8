// Request tracking: one counter per client address in fixed one-second
// windows; the request that goes over the threshold blocks its address.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "blocker/blocker.hpp"
#include "blocker/internal.hpp"
#include "store/store.hpp"

namespace torvane::blocker {
namespace {

using detail::Clock;

constexpr std::int64_t kDefaultThreshold = 100;
constexpr auto kWindow = std::chrono::seconds(1);
constexpr auto kIdleLimit = std::chrono::seconds(600);
// A full table sweeps early at most this often: a sweep walks every entry
// under the lock that all requests take.
constexpr auto kEarlySweepSpacing = std::chrono::seconds(10);

struct IPRequestTracker {
  std::int64_t Count = 1;
  Clock::time_point LastReset;
  Clock::time_point LastAccess;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One lock for the table and every tracker in it.
struct TrackerTable {
  std::mutex lock;
  std::unordered_map<std::string, IPRequestTracker, StringHash, std::equal_to<>> trackers;
  std::size_t capacity = detail::kTrackerCapacity;
  Clock::time_point lastEarlySweep;
  bool sweptEarly = false;
};

TrackerTable& table() {
  static TrackerTable* t = new TrackerTable();  // outlives the sweep task
  return *t;
}

// Block records handed to the blocking pool and not yet written.
struct PendingWrites {
  std::mutex lock;
  std::condition_variable ended;
  std::size_t count = 0;
};

PendingWrites& pendingWrites() {
  static PendingWrites* p = new PendingWrites();
  return *p;
}

void removeIdle(TrackerTable& t, Clock::time_point now) {
  std::erase_if(t.trackers, [&](const auto& entry) { return now - entry.second.LastAccess > kIdleLimit; });
}

// Room for one more address: sweeps early when the table is full (not more
// often than kEarlySweepSpacing) and gives false when there is still none.
bool makeRoom(TrackerTable& t, Clock::time_point now) {
  if (t.trackers.size() < t.capacity) return true;
  if (!t.sweptEarly || now - t.lastEarlySweep >= kEarlySweepSpacing) {
    t.sweptEarly = true;
    t.lastEarlySweep = now;
    removeIdle(t, now);
  }
  return t.trackers.size() < t.capacity;
}

void storeBlockRecord(std::string ip, std::string record, std::uint64_t localId) {
  std::shared_ptr<store::Database> db = store::blockerDb();
  if (!db) return;  // kept in memory until the process ends
  PendingWrites& p = pendingWrites();
  {
    std::lock_guard lock(p.lock);
    ++p.count;
  }
  boost::asio::post(blockingPool(), [db = std::move(db), ip = std::move(ip), record = std::move(record), localId] {
    if (Error e = store::sqlPut(*db, "fail2ban_blocked", ip, record)) {
      logf("[IPBLOCKER] Failed to store block record for %s: %v", ip, e);
    }
    internal::blockStored(localId);
    PendingWrites& p = pendingWrites();
    std::lock_guard lock(p.lock);
    if (--p.count == 0) p.ended.notify_all();
  });
}

// The threshold of the configured text, parsed again only when that text
// changes: it is read for every request. Kept per thread, so no lock.
std::int64_t configuredThreshold() {
  struct Parsed {
    std::string text;  // empty reads as the default
    std::int64_t value = kDefaultThreshold;
  };
  thread_local Parsed parsed;
  const std::string& text = config().IpBlockerRetrieval;
  if (text != parsed.text) {
    parsed.value = detail::thresholdOf(text);
    parsed.text = text;
  }
  return parsed.value;
}

}  // namespace

bool trackIpBlockerRequest(std::string_view ip, std::string_view domain, std::string_view path,
                           std::string_view owner) {
  return detail::trackIpBlockerRequestAt(ip, domain, path, owner, Clock::now());
}

void blockIP(std::string_view ip, int count, std::string_view reason, std::string_view domain,
             std::string_view requestedUrl, std::string_view owner, std::string_view scope) {
  if (owner.empty()) owner = "root";
  if (scope.empty()) scope = "SYSTEM";
  // A forwarded "address" with "/" would read back from the bucket as a CIDR
  // block, letting one client block a whole network: such a text is blocked
  // by its exact text, in memory only.
  const bool storable = ip.find('/') == std::string_view::npos;
  const std::uint64_t localId = internal::addLocalBlock(ip, owner, scope);
  if (storable) {
    std::string record = detail::blockRecordJson(ip, count, reason, domain, requestedUrl, owner, scope,
                                                 detail::formatBlockTime(std::chrono::system_clock::now()));
    storeBlockRecord(std::string(ip), std::move(record), localId);
  } else {
    logf("[IPBLOCKER] Not storing a block for %q: not a single address", ip);
  }
  logf("[IPBLOCKER] Blocked IP: %s (Owner: %s, Scope: %s, Reason: %s, Domain: %s, URL: %s)", ip, owner, scope,
       reason, domain, requestedUrl);
}

http::Task<bool> refuseBlockedRequest(http::ResponseWriter& w, std::string_view ip, std::string_view host,
                                      std::string_view path, std::string_view owner) {
  if (!trackIpBlockerRequest(ip, host, path, owner)) co_return false;
  co_await answerBlockedRequest(w, ip, host, path);
  co_return true;
}

http::Task<void> answerBlockedRequest(http::ResponseWriter& w, std::string_view ip, std::string_view host,
                                      std::string_view path) {
  // Queued before the answer goes out, so the log shows the refusal ahead of
  // whatever the client does next (the logger's thread may still write it
  // after the client has its 403).
  logf("[IPBLOCKER] Blocked request from %s to %s%s", ip, host, path);
  co_await http::replyText(w, 403, "Access denied: Your IP has been blocked.");
}

namespace detail {

std::int64_t thresholdOf(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return kDefaultThreshold;
  return value;
}

bool trackIpBlockerRequestAt(std::string_view ip, std::string_view domain, std::string_view path,
                             std::string_view owner, Clock::time_point now) {
  // A whitelisted address is neither refused nor counted: counting it would
  // refuse it over the threshold and store a block record, which the
  // whitelist then overrides, on every further request.
  switch (internal::listVerdict(ip, owner)) {
    case internal::ListVerdict::kBlocked: return true;
    case internal::ListVerdict::kWhitelisted: return false;
    case internal::ListVerdict::kNeither: break;
  }
  const std::int64_t threshold = configuredThreshold();
  TrackerTable& t = table();
  std::lock_guard lock(t.lock);
  auto it = t.trackers.find(ip);
  if (it == t.trackers.end()) {
    // No room even after an early sweep: the request passes uncounted
    // rather than letting the table grow without bound.
    if (makeRoom(t, now)) t.trackers.emplace(std::string(ip), IPRequestTracker{1, now, now});
    return false;
  }
  IPRequestTracker& tracker = it->second;
  tracker.LastAccess = now;
  if (now - tracker.LastReset >= kWindow) {
    tracker.Count = 1;
    tracker.LastReset = now;
    return false;
  }
  ++tracker.Count;
  if (tracker.Count <= threshold) return false;
  const int count = static_cast<int>(std::min<std::int64_t>(tracker.Count, INT32_MAX));
  blockIP(ip, count, format("Exceeded rate limit: %d requests/second", count), domain, path, "root", "SYSTEM");
  return true;
}

void sweepRequestTrackerAt(Clock::time_point now) {
  TrackerTable& t = table();
  std::lock_guard lock(t.lock);
  removeIdle(t, now);
}

std::size_t trackedAddresses() {
  TrackerTable& t = table();
  std::lock_guard lock(t.lock);
  return t.trackers.size();
}

void resetBlocker(std::size_t trackerCapacity) {
  waitForBlockWrites();
  {
    TrackerTable& t = table();
    std::lock_guard lock(t.lock);
    t.trackers.clear();
    t.capacity = trackerCapacity;
    t.sweptEarly = false;
  }
  internal::clearBlockSets();
}

void waitForBlockWrites() {
  PendingWrites& p = pendingWrites();
  std::unique_lock lock(p.lock);
  p.ended.wait(lock, [&] { return p.count == 0; });
}

}  // namespace detail
}  // namespace torvane::blocker
