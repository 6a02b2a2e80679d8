// The domain registry: lookups of "Domains" records by host name, the cache of
// found records, and the owners' suspension files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <optional>
#include <shared_mutex>
#include <vector>
#include <unordered_map>

#include "store/json.hpp"
#include "store/store.hpp"

namespace torvane::store {
namespace {

using detail::Clock;

constexpr auto kRecordLifetime = std::chrono::seconds(10);
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxLabels = 127;

struct DomainCacheEntry {
  RecordPtr Record;
  Clock::time_point ExpiresAt;
};

struct DomainCache {
  std::shared_mutex mutex;
  std::unordered_map<std::string, DomainCacheEntry> entries;
  // Counts every change to the entries; a loop's copy of an entry (see
  // LastFound) serves only while this has not moved since it was taken.
  std::atomic<std::uint64_t> generation{0};
};

// The entry a loop found last, under the host text as it was asked for:
// most requests a loop serves are for the host of the one before, and this
// spares them the shared cache's lock and hash. Same answer as the shared
// cache: it is dropped at its entry's expiry or at any change to the cache.
struct LastFound {
  std::string host;
  DomainCacheEntry entry;
  std::uint64_t generation = 0;
};

LastFound& lastFound() {
  thread_local LastFound last;
  return last;
}

DomainCache& domainCache() {
  static DomainCache* cache = new DomainCache();  // lives for the process
  return *cache;
}

// The panel registers only DNS names; anything longer cannot have a record,
// and rejecting it first keeps a hostile Host header from costing reads.
bool couldBeRegistered(std::string_view name) {
  if (name.size() > kMaxNameLength) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    if (end - start > kMaxLabelLength || ++labels > kMaxLabels) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The live entry of the name, or none.
std::optional<DomainCacheEntry> cachedEntry(const std::string& name, Clock::time_point now) {
  DomainCache& cache = domainCache();
  std::shared_lock lock(cache.mutex);
  auto found = cache.entries.find(name);
  if (found == cache.entries.end() || now >= found->second.ExpiresAt) return std::nullopt;
  return found->second;
}

RecordPtr cachedRecord(const std::string& name, Clock::time_point now) {
  std::optional<DomainCacheEntry> entry = cachedEntry(name, now);
  return entry ? entry->Record : nullptr;
}

void storeRecord(const std::string& name, RecordPtr record, Clock::time_point now) {
  DomainCache& cache = domainCache();
  std::unique_lock lock(cache.mutex);
  cache.entries.insert_or_assign(name, DomainCacheEntry{std::move(record), now + kRecordLifetime});
  cache.generation.fetch_add(1, std::memory_order_release);
}

// The cached record of the host: the loop's last one when it still holds,
// else the shared cache's, which then becomes the loop's last one; a read
// of the database on a miss. `now` is read for the check and again after a
// database read.
template <class Now>
RecordPtr findCached(std::string_view host, const Now& now) {
  LastFound& last = lastFound();
  // Read before the shared cache is: a change made meanwhile shows as a
  // newer generation at the next look-up.
  const std::uint64_t generation = domainCache().generation.load(std::memory_order_acquire);
  const Clock::time_point checkedAt = now();
  if (last.entry.Record && last.generation == generation && checkedAt < last.entry.ExpiresAt && last.host == host) {
    return last.entry.Record;
  }
  if (!couldBeRegistered(host)) return nullptr;
  std::string name = toLower(host);
  if (std::optional<DomainCacheEntry> hit = cachedEntry(name, checkedAt)) {
    last.host.assign(host);
    last.entry = std::move(*hit);
    last.generation = generation;
    return last.entry.Record;
  }
  RecordPtr record = findDomainRecord(name);
  if (!record) return nullptr;  // misses are not cached: a new domain shows at once
  // The lifetime starts once the record was read: a read that waited on the
  // panel's lock does not shorten it.
  storeRecord(name, record, now());
  return record;
}

std::string wwwVariant(std::string_view name) {
  if (name.starts_with("www.")) return std::string(name.substr(4));
  return "www." + std::string(name);
}

}  // namespace

RecordPtr findDomainRecord(std::string_view host) {
  if (!couldBeRegistered(host)) return nullptr;
  std::shared_ptr<Database> db = mainDb();
  if (!db) return nullptr;
  StoredValue stored = sqlGet(*db, "Domains", toLower(host));
  if (stored.value.empty()) return nullptr;
  return std::make_shared<const DomainRecord>(decodeDomainRecord(stored.value));
}

RecordPtr findDomainRecordCached(std::string_view host) { return findCached(host, [] { return Clock::now(); }); }

RecordPtr findDomainRecordRecursive(std::string_view host) {
  return detail::findDomainRecordRecursiveWith(host, [](const std::vector<std::string>& names) -> detail::FoundRecord {
    std::shared_ptr<Database> db = mainDb();
    if (!db) return {};
    FirstStoredValue stored = sqlGetFirst(*db, "Domains", names);
    if (stored.value.empty()) return {};
    return {std::make_shared<const DomainRecord>(decodeDomainRecord(stored.value)), stored.index};
  }, [] { return Clock::now(); });
}

std::string findRecordPath(std::string_view host) {
  RecordPtr record = findDomainRecordCached(host);
  if (!record) return {};
  if (record->AppPath.starts_with('/')) return record->AppPath;
  return joinPath({"/home", record->Owner, record->AppPath});
}

bool isUserSuspended(std::string_view owner) { return detail::isUserSuspendedIn(kUsersDir, owner); }

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

namespace detail {

RecordPtr findDomainRecordCachedAt(std::string_view host, Clock::time_point now) {
  return findCached(host, [now] { return now; });
}

RecordPtr findDomainRecordCachedWith(std::string_view host, const ClockReading& now) { return findCached(host, now); }

void clearDomainCache() {
  DomainCache& cache = domainCache();
  std::unique_lock lock(cache.mutex);
  cache.entries.clear();
  cache.generation.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> fallbackNames(std::string_view host) {
  std::vector<std::string> names;
  if (!couldBeRegistered(host)) return names;
  std::string candidate = toLower(host);
  for (;;) {
    names.push_back(candidate);
    names.push_back(wwwVariant(candidate));
    std::size_t dot = candidate.find('.');
    if (dot == std::string::npos || dot + 1 == candidate.size()) return names;
    candidate.erase(0, dot + 1);
    if (candidate.find('.') == std::string::npos) return names;  // never down to a single label
  }
}

RecordPtr findDomainRecordRecursiveWith(std::string_view host, const FirstRecordLookup& lookup,
                                        const ClockReading& now) {
  std::vector<std::string> names = fallbackNames(host);
  // Names before the first cached one must be asked of the database, since
  // misses are not cached: all of them in one read, however many labels the
  // host has.
  RecordPtr cached;
  std::size_t firstCached = 0;
  Clock::time_point checkedAt = now();
  for (; firstCached < names.size(); ++firstCached) {
    if ((cached = cachedRecord(names[firstCached], checkedAt))) break;
  }
  if (firstCached == 0) return cached;
  names.resize(firstCached);
  FoundRecord found = lookup(names);
  if (!found.record) return cached;
  storeRecord(names[found.index], found.record, now());
  return found.record;
}

// Read on every request of a non-root site, so it stays cheap: open, read
// and close, and a parse into a stack buffer. The descriptor is non-blocking
// so that a FIFO in the users directory cannot hold a request; a directory
// fails at the read.
bool isUserSuspendedIn(std::string_view usersDir, std::string_view owner) {
  std::string path = joinPath({usersDir, std::string(owner) + ".json"});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string text(4096, '\0');
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < text.size()) break;  // a short read of a regular file is its end
    text.resize(text.size() * 2);
  }
  text.resize(got);
  ::close(fd);
  unsigned char scratch[4096];
  boost::json::monotonic_resource memory(scratch, sizeof scratch);
  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(text, ec, &memory);
  if (ec || !parsed.is_object()) return false;
  const boost::json::value* suspended = parsed.get_object().if_contains("suspended");
  return suspended != nullptr && suspended->is_bool() && suspended->get_bool();
}

}  // namespace detail

}  // namespace torvane::store
