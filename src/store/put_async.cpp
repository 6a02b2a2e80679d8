// Writes from request coroutines: a put may wait up to the busy timeout on the
// panel's lock, so it runs on the blocking pool while the caller is suspended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/store.hpp"

namespace torvane::store {
namespace {

// Parameters by value: they live in the coroutine frame on the pool thread.
boost::asio::awaitable<Error> putOnCurrentThread(std::shared_ptr<Database> db, std::string bucket, std::string key,
                                                 std::string value) {
  co_return sqlPut(*db, bucket, key, value);
}

}  // namespace

boost::asio::awaitable<Error> sqlPutAsync(std::shared_ptr<Database> db, std::string bucket, std::string key,
                                          std::string value) {
  if (!db) co_return Error("database is not open");
  co_return co_await boost::asio::co_spawn(
      blockingPool(), putOnCurrentThread(std::move(db), std::move(bucket), std::move(key), std::move(value)),
      boost::asio::use_awaitable);
}

}  // namespace torvane::store
