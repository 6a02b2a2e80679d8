// Copying answers and switched connections between an upstream and the
// client, through the shared 32 KiB copy buffers.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "proxy/relay.hpp"

namespace torvane::proxy::detail {

namespace asio = boost::asio;
using http::ResponseWriter;
using http::Task;

namespace {

// Waits until `pending` drops to zero; the tasks that lower it cancel the timer.
Task<void> waitUntilZero(asio::steady_timer& timer, const int& pending) {
  while (pending > 0) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::span<char> whole(BufferPool::Buffer& buffer) {
  return std::span<char>(reinterpret_cast<char*>(buffer.get()), kCopyBufferSize);
}

// Where one direction of a switched connection reads. Such a connection
// mostly waits, and what a waiting read holds is all it costs: a small array.
// A read that fills it means a burst, which gets a pool buffer for the reads
// that follow, given back once a read comes back short.
class CopySpace {
 public:
  CopySpace() = default;
  CopySpace(const CopySpace&) = delete;
  CopySpace& operator=(const CopySpace&) = delete;
  ~CopySpace() {
    if (pooled_) syncBufferPool().put(std::move(pooled_));
  }

  std::span<char> next() { return pooled_ ? whole(pooled_) : std::span<char>(small_); }

  // After the n bytes of the last read have been passed on.
  void passedOn(std::size_t n) {
    if (!pooled_ && n == small_.size()) {
      pooled_ = syncBufferPool().get();
    } else if (pooled_ && n < kCopyBufferSize) {
      syncBufferPool().put(std::move(pooled_));
    }
  }

 private:
  static constexpr std::size_t kWaitingSize = 512;
  std::array<char, kWaitingSize> small_;
  BufferPool::Buffer pooled_;
};

// Copies the answer's body; false when it broke off.
Task<bool> copyBody(ResponseWriter& w, http::ClientResponse& upstream, bool flushEach) {
  BufferPool::Buffer buffer = syncBufferPool().get();
  std::span<char> span = whole(buffer);
  bool complete = true;
  for (;;) {
    http::BodyRead got = co_await upstream.readBody(span);
    if (got.error) {
      logf("httputil: ReverseProxy read error during body copy: %v", got.error);
      complete = false;
      break;
    }
    if (got.bytes == 0) break;
    if (co_await w.write(std::string_view(span.data(), got.bytes))) {
      complete = false;  // the client is gone
      break;
    }
    if (flushEach && co_await w.flush()) {
      complete = false;
      break;
    }
  }
  syncBufferPool().put(std::move(buffer));
  co_return complete;
}

}  // namespace

std::string fieldSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\0') {
      out += "%00";
    } else {
      out += c;
    }
  }
  return out;
}

void keepOnlyUpgradeInConnection(http::Header& header) {
  bool upgrade = false;
  std::vector<std::string> named;
  forEachToken(header, "Connection", [&](std::string_view token) {
    if (equalsIgnoreCase(token, "upgrade")) {
      upgrade = true;
    } else {
      named.emplace_back(token);
    }
  });
  for (const std::string& key : named) header.del(key);
  header.del("Connection");
  if (upgrade) header.set("Connection", "Upgrade");
}

bool isEventStream(std::string_view contentType) {
  std::string_view media = trimSpace(contentType.substr(0, contentType.find(';')));
  return equalsIgnoreCase(media, "text/event-stream");
}

Task<void> relayAnswer(ResponseWriter& w, http::ClientResponse& upstream) {
  w.writeHeader(upstream.status);
  const bool flushEach = upstream.contentLength < 0 || isEventStream(upstream.header.get("Content-Type"));
  if (flushEach) co_await w.flush();
  if (!co_await copyBody(w, upstream, flushEach)) {
    upstream.cancel();
    w.abort();
  }
}

Task<Error> copyBothWays(http::HijackedConnection& client, http::ClientResponse& upstream) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer ended(executor);
  int pending = 2;
  Error firstFailure;
  bool firstReported = false;
  // The first report closes both connections: that is what ends the other
  // direction, whose report is then dropped.
  auto report = [&](Error failure) {
    if (!firstReported) {
      firstReported = true;
      firstFailure = std::move(failure);
      upstream.cancel();
      client.close();
    }
    --pending;
    ended.cancel();
  };
  auto up = [&]() -> Task<void> {
    Error failure;
    if (!client.buffered.empty()) failure = co_await upstream.writeRaw(client.buffered);
    client.buffered.clear();
    client.buffered.shrink_to_fit();
    CopySpace space;
    while (!failure) {
      std::span<char> span = space.next();
      http::BodyRead got = co_await client.readSome(span);
      if (got.error || got.bytes == 0) {
        failure = got.error;
        break;
      }
      failure = co_await upstream.writeRaw(std::string_view(span.data(), got.bytes));
      space.passedOn(got.bytes);
    }
    report(failure);
  };
  auto down = [&]() -> Task<void> {
    Error failure;
    CopySpace space;
    for (;;) {
      std::span<char> span = space.next();
      http::BodyRead got = co_await upstream.readBody(span);
      if (got.error || got.bytes == 0) {
        failure = got.error;
        break;
      }
      if ((failure = co_await client.writeAll(std::string_view(span.data(), got.bytes)))) break;
      space.passedOn(got.bytes);
    }
    report(failure);
  };
  asio::co_spawn(executor, up(), asio::detached);
  asio::co_spawn(executor, down(), asio::detached);
  co_await waitUntilZero(ended, pending);
  co_return firstFailure;
}

}  // namespace torvane::proxy::detail
