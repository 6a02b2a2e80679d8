// Start-up of the blocker and its two background tasks. Both run on the
// blocking pool: a reload reads SQLite, which may wait on the panel's lock.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocker/blocker.hpp"
#include "store/store.hpp"

namespace torvane::blocker {
namespace {

namespace asio = boost::asio;

constexpr auto kReloadPeriod = std::chrono::seconds(30);
constexpr auto kSweepPeriod = std::chrono::seconds(300);

// A ticker: the first tick one period after the start, then every period
// measured from the previous tick, not from the end of the work.
template <class Work>
http::Task<void> every(std::chrono::steady_clock::duration period, Work work) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    work();
  }
}

void spawnOnBlockingPool(http::Task<void> task, const char* name) {
  asio::co_spawn(blockingPool(), std::move(task), [name](std::exception_ptr failure) {
    if (failure) logf("[IPBLOCKER] The %s task ended unexpectedly", name);
  });
}

}  // namespace

http::Task<void> startIPCacheReloader() {
  co_await every(kReloadPeriod, [] {
    loadWhitelistCache();
    loadBlockedIPCache();
  });
}

http::Task<void> cleanupRequestTracker() {
  co_await every(kSweepPeriod, [] { detail::sweepRequestTrackerAt(detail::Clock::now()); });
}

void initIpBlocker() {
  if (!store::blockerDb()) return;
  loadWhitelistCache();
  loadBlockedIPCache();
  spawnOnBlockingPool(cleanupRequestTracker(), "tracker clean-up");
  spawnOnBlockingPool(startIPCacheReloader(), "block list reload");
}

}  // namespace torvane::blocker
