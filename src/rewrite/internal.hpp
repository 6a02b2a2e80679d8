// Shared between the cache and the watcher of this folder only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

namespace torvane::rewrite::detail {

// Lets the string-keyed tables be searched with a string_view, so the hot
// path of getHtaccessConfig allocates nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Under the watch lock: when `dir` is not registered with the watcher yet,
// registers it and loads its rule set (still under the lock); a failed
// registration is logged and retried at the next call.
void watchOnFirstUse(std::string_view dir);

// Runs the task that `makeTask` makes on `executor`; when it fails with an
// exception, logs "[Htaccess] Watcher error: <what>" and, after `pause`,
// starts a new one. A task that returns is not restarted.
void spawnRestarting(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> makeTask,
                     std::chrono::steady_clock::duration pause);

}  // namespace torvane::rewrite::detail
