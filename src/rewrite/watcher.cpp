// The .htaccess watcher: which directories are registered with inotify, and
// the task that turns inotify reports into rule-set reloads.
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/failure_text.hpp"
#include "rewrite/internal.hpp"
#include "rewrite/rewrite.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the recycling allocator of Asio's coroutine frames for a
// mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace torvane::rewrite {
namespace {

namespace asio = boost::asio;

// Created or moved in count as "created", modified as "written"; removals of
// the file are not listened for, so a deleted .htaccess leaves its rules in
// force. Closing after writing and attribute changes (a `touch`) change no
// content and reload nothing. The *_SELF events tell that the watched
// directory itself went away.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr std::uint32_t kChangedMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY;

// A read error of the inotify descriptor is logged and reading goes on after
// this pause, so that an error that persists cannot spin a thread.
constexpr auto kPauseAfterReadError = std::chrono::seconds(1);
// A task that failed with an exception starts again after this pause.
constexpr auto kPauseBeforeRestart = std::chrono::seconds(1);
constexpr std::uint32_t kWatchGoneMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

struct WatchRegistry {
  std::mutex mutex;  // the watch lock
  std::unordered_set<std::string, detail::StringHash, std::equal_to<>> watchedDirs;
  // The path texts registered under each inotify watch: several texts can
  // name one directory ("/a/b" and "/a/b/", or a symbolic link and its target).
  std::unordered_map<int, std::vector<std::string>> dirsByWatch;
  int inotifyFd = -1;  // -1 until the watcher runs, and again once its task ended
};

WatchRegistry& registry() {
  // Never destroyed: request threads and the watcher task may outlive statics.
  static auto* instance = new WatchRegistry;
  return *instance;
}

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Drops a directory that was deleted, moved away or otherwise lost its watch,
// so that the next request registers whatever is now at that path and loads
// its current file.
void forgetWatch(int wd, bool removeWatch) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.dirsByWatch.find(wd);
  if (it == r.dirsByWatch.end()) return;
  for (const auto& dir : it->second) r.watchedDirs.erase(dir);
  r.dirsByWatch.erase(it);
  // A look-up remembered while the directory was watched would skip its
  // registration anew.
  detail::forgetRecentLookups();
  // A moved directory keeps its watch; it is of no use any more.
  if (removeWatch && r.inotifyFd >= 0) ::inotify_rm_watch(r.inotifyFd, wd);
}

// The clean forms of the path texts registered under a watch, without repeats.
std::vector<std::string> cleanDirsOf(int wd) {
  auto& r = registry();
  std::vector<std::string> dirs;
  std::lock_guard lock(r.mutex);
  auto it = r.dirsByWatch.find(wd);
  if (it == r.dirsByWatch.end()) return dirs;
  for (const auto& text : it->second) {
    std::string clean = cleanPath(text);
    if (std::find(dirs.begin(), dirs.end(), clean) == dirs.end()) dirs.push_back(std::move(clean));
  }
  return dirs;
}

void onReport(int wd, std::uint32_t mask, std::string_view name) {
  if (mask & IN_Q_OVERFLOW) {
    logf("[Htaccess] Watcher error: %v", "inotify event queue overflowed; changes were lost");
    return;
  }
  if (mask & kWatchGoneMask) {
    forgetWatch(wd, (mask & IN_MOVE_SELF) != 0);
    return;
  }
  if (name != ".htaccess" || !(mask & kChangedMask)) return;
  for (const auto& dir : cleanDirsOf(wd)) {
    std::string path = dir + "/" + std::string(name);
    logf("[Htaccess] File changed: %s, reloading...", path);
    loadHtaccessToCache(std::string_view(path).substr(0, path.rfind('/')));
  }
}

void onReports(const char* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, data + offset, sizeof event);
    offset += sizeof event;
    if (event.len > size - offset) return;
    std::string_view name(data + offset, event.len);
    name = name.substr(0, name.find('\0'));
    offset += event.len;
    onReport(event.wd, event.mask, name);
  }
}

// The inotify descriptor, shared by the watcher task and its restarts so that
// a failure inside one report loses neither the descriptor nor its watches.
// When the last task has ended it marks the watcher as gone before the
// descriptor closes, so that no request registers with a closed (and
// possibly reused) descriptor number.
struct WatcherDescriptor {
  explicit WatcherDescriptor(asio::any_io_executor executor) : descriptor(std::move(executor)) {}
  ~WatcherDescriptor() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.inotifyFd = -1;
  }
  asio::posix::stream_descriptor descriptor;
};

// The watcher's own task: its descriptor lives as long as the task does.
asio::awaitable<void> consumeWatcherReports(std::shared_ptr<WatcherDescriptor> watcher) {
  co_await detail::consumeReports(watcher->descriptor, kPauseAfterReadError);
}

}  // namespace

namespace detail {

asio::awaitable<void> consumeReports(asio::posix::stream_descriptor& descriptor,
                                     std::chrono::steady_clock::duration pauseAfterError) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  auto buffer = std::make_unique<std::array<char, 65536>>();
  for (;;) {
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(*buffer), nothrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      logf("[Htaccess] Watcher error: %v", ec.message());
      asio::steady_timer pause(descriptor.get_executor(), pauseAfterError);
      auto [waitError] = co_await pause.async_wait(nothrow);
      if (waitError) co_return;
      continue;
    }
    onReports(buffer->data(), n);
  }
}

void spawnRestarting(asio::any_io_executor executor, std::function<asio::awaitable<void>()> makeTask,
                     std::chrono::steady_clock::duration pause) {
  asio::co_spawn(executor, makeTask(), [executor, makeTask, pause](std::exception_ptr failure) {
    if (!failure) return;
    logf("[Htaccess] Watcher error: %v", describeFailure(failure));
    auto timer = std::make_shared<asio::steady_timer>(executor, pause);
    timer->async_wait([executor, makeTask, pause, timer](const boost::system::error_code& ec) {
      if (!ec) spawnRestarting(executor, makeTask, pause);
    });
  });
}

bool watchOnFirstUse(std::string_view dir) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.watchedDirs.find(dir) != r.watchedDirs.end()) return true;
  std::string path(dir);
  int wd = ::inotify_add_watch(r.inotifyFd, path.c_str(), kWatchMask);
  if (wd < 0) {
    logf("[Htaccess] Failed to watch %s: %v", dir, errnoText(errno));
    return false;
  }
  r.watchedDirs.insert(path);
  r.dirsByWatch[wd].push_back(std::move(path));
  logf("[Htaccess] Now watching for changes in: %s", dir);
  loadHtaccessToCache(dir);
  return true;
}

}  // namespace detail

Error initHtaccessWatcher(asio::any_io_executor executor) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.inotifyFd >= 0) return Error("the .htaccess watcher is already running");
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(errnoText(errno));
  asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  r.inotifyFd = fd;
  auto watcher = std::make_shared<WatcherDescriptor>(executor);
  watcher->descriptor = std::move(descriptor);
  // One failing reload must not end reloading for the life of the process.
  detail::spawnRestarting(executor, [watcher] { return consumeWatcherReports(watcher); }, kPauseBeforeRestart);
  return {};
}

void initHtaccessWatcherOrExit(asio::any_io_executor executor) {
  if (Error err = initHtaccessWatcher(std::move(executor))) {
    logFatal(format("[Htaccess] Failed to create watcher: %v", err));
  }
}

}  // namespace torvane::rewrite
