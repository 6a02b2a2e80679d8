// The forwarding worker: one coroutine that drains the queue into the log
// service. It sleeps on a timer that the first offer into an empty queue
// cancels, so an idle server spends nothing on it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "activity/activity.hpp"
#include "core/core.hpp"

namespace torvane::activity {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogServiceUrl = "http://localhost:4050/api/internal/log/add";
constexpr auto kExchangeLimit = std::chrono::seconds(5);
// After a failed exchange the next entries wait this long in the queue: a log
// service that is down is tried once a second, not once per request (each
// try costs a name lookup and a refused connection), and entries made
// meanwhile are still delivered when it is back, as far as the queue holds them.
constexpr auto kPauseAfterFailure = std::chrono::seconds(1);

// Best effort: a failed exchange loses the entry; any reply counts as delivered.
// False when the exchange failed.
http::Task<bool> postEntry(const ActivityEntry& entry, const std::string& url) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.header.set("Content-Type", "application/json");
  request.body = encodeActivityEntry(entry);
  request.timeout = kExchangeLimit;
  http::ClientResult result = co_await http::outgoingClient().send(std::move(request));
  if (result.error || !result.response) co_return false;
  std::array<char, 4096> discard;
  for (;;) {
    http::BodyRead read = co_await result.response->readBody(discard);
    if (read.error || read.bytes == 0) break;
  }
  co_await result.response->close();
  co_return true;
}

}  // namespace

namespace detail {

http::Task<void> forwardActivity(ActivityQueue& queue, std::string url) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  asio::steady_timer pause(executor);
  queue.setWaker([executor, &wake] { asio::post(executor, [&wake] { wake.cancel(); }); });
  for (;;) {
    while (std::optional<ActivityEntry> entry = queue.take()) {
      if (co_await postEntry(*entry, url)) continue;
      pause.expires_after(kPauseAfterFailure);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!queue.sleepIfEmpty()) continue;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));  // ends when an offer cancels it
  }
}

}  // namespace detail

void startActivityLogWorker(boost::asio::io_context& loop) {
  logLine("[LOGGER] Activity log worker started");
  asio::co_spawn(loop, detail::forwardActivity(activityQueue(), std::string(kLogServiceUrl)),
                 [](std::exception_ptr failure) {
                   if (failure) logLine("[LOGGER] Activity log worker ended unexpectedly");
                 });
}

}  // namespace torvane::activity
