// Shared between the cache and the watcher of this folder only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rewrite/rewrite.hpp"

namespace re2 {
class RE2;
}

namespace boost::asio::posix {
template <typename Executor>
class basic_stream_descriptor;
}

namespace torvane::rewrite::detail {

// Lets the string-keyed tables be searched with a string_view, so the hot
// path of getHtaccessConfig allocates nothing.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Under the watch lock: when `dir` is not registered with the watcher yet,
// registers it and loads its rule set (still under the lock); a failed
// registration is logged and retried at the next call. True when the
// directory is registered.
bool watchOnFirstUse(std::string_view dir);

// Makes every thread look its next directories up in the cache again, as
// after a watch was dropped.
void forgetRecentLookups();

// The compiled program of a pattern, shared by every rule that uses the same
// text. A pattern that does not compile gives a program whose ok() is false
// (and whose error() tells why), exactly as compiling it anew would.
std::shared_ptr<const re2::RE2> compiledPattern(std::string_view pattern);

// Searches `subject` for the leftmost match (unanchored). On a match, fills
// `captures` with the whole match and each group (empty for a group that
// took no part) and gives true; leaves `captures` alone otherwise.
bool search(const re2::RE2& re, std::string_view subject, std::optional<std::vector<std::string>>& captures);

// The rate_limit action: true when the request was refused with 429.
http::Task<bool> applyRateLimit(http::ResponseWriter& w, const http::Request& r, const Action& action,
                                const Captures& ruleCaptures, const Captures& conditionCaptures);

// The basic_auth action: true when the request was refused with 401. The
// password check runs on the blocking pool.
http::Task<bool> demandCredentials(http::ResponseWriter& w, const http::Request& r, const Action& action);

// Header texts never carry line breaks or NUL, whatever a capture held:
// each becomes a space, as the writers do.
std::string headerSafe(std::string_view text);

// The number of limiters in the table (tests).
std::size_t rateLimiterCount();

// Runs the task that `makeTask` makes on `executor`; when it fails with an
// exception, logs "[Htaccess] Watcher error: <what>" and, after `pause`,
// starts a new one. A task that returns is not restarted.
void spawnRestarting(boost::asio::any_io_executor executor, std::function<boost::asio::awaitable<void>()> makeTask,
                     std::chrono::steady_clock::duration pause);

// Reads inotify reports from `descriptor` and applies them until it is
// closed or its context stops. A read error is logged as "[Htaccess] Watcher
// error: <reason>" and reading goes on after `pauseAfterError`.
boost::asio::awaitable<void> consumeReports(
    boost::asio::posix::basic_stream_descriptor<boost::asio::any_io_executor>& descriptor,
    std::chrono::steady_clock::duration pauseAfterError);

}  // namespace torvane::rewrite::detail
