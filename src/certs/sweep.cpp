// The hourly sweep of forgotten challenge answers (orders that ended without
// removing theirs cannot do so, for example when the process was busy).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "certs/certs.hpp"

namespace torvane {

namespace {

constexpr auto kSweepInterval = std::chrono::hours(1);

http::Task<void> sweepForever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(kSweepInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    challengeStore().sweep(ChallengeStore::Clock::now() - kSweepInterval);
  }
}

}  // namespace

void initACME(http::Engine& engine) {
  boost::asio::co_spawn(engine.loop(0), sweepForever(), boost::asio::detached);
}

}  // namespace torvane
