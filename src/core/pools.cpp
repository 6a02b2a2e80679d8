// Process-wide pools: the 32 KiB copy buffers and the blocking-work threads.
#include <boost/asio/thread_pool.hpp>

#include "core/core.hpp"

namespace torvane {

namespace {

// One buffer kept by each thread for the pool it came back to: a loop that
// takes a buffer and gives it back for each file or exchange then reuses it
// without the pool's lock. Freed with the thread.
struct ThreadSpare {
  const BufferPool* pool = nullptr;
  BufferPool::Buffer buffer;
};

ThreadSpare& threadSpare() {
  thread_local ThreadSpare spare;
  return spare;
}

}  // namespace

BufferPool::Buffer BufferPool::get() {
  ThreadSpare& spare = threadSpare();
  if (spare.buffer && spare.pool == this) return std::move(spare.buffer);
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return Buffer(new std::byte[kCopyBufferSize]);
}

void BufferPool::put(Buffer buffer) {
  if (!buffer) return;
  ThreadSpare& spare = threadSpare();
  if (!spare.buffer) {
    spare.pool = this;
    spare.buffer = std::move(buffer);
    return;
  }
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

BufferPool& syncBufferPool() {
  static BufferPool* pool = new BufferPool();
  return *pool;
}

boost::asio::thread_pool& blockingPool() {
  // Never destroyed: background work may still be queued at exit.
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace torvane
