// The rule-set cache: one published rule set per directory path, loaded on
// first use and replaced whenever the watcher reports a change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The first kMaxHtaccessBytes of a regular file; nothing when it cannot be
// read. Opened without blocking so that a FIFO named .htaccess cannot stall
// the request (and the watch lock) waiting for a writer.
std::optional<std::string> readHtaccessFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string content;
  content.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxHtaccessBytes));
  char chunk[65536];
  while (content.size() < kMaxHtaccessBytes) {
    std::size_t want = std::min(sizeof chunk, kMaxHtaccessBytes - content.size());
    ssize_t n = ::read(file.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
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
  auto content = readHtaccessFile(joinPath({dir, ".htaccess"}));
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
