// Activity log: one entry per request that reaches the listeners, queued
// without waiting and forwarded to the panel's log service.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace torvane::activity {

// The type of every entry made for a request.
inline constexpr std::string_view kRequestActivityType = "HTTP";

// One activity entry: four text members.
struct ActivityEntry {
  std::string owner;  // owner of the request's domain record; empty without one
  std::string type{kRequestActivityType};
  std::string ip;       // the client address
  std::string message;  // "METHOD host/request-uri"
};

// The entry of a request: host is the Host header up to its first ":",
// requestUri the path and query as the client sent them.
ActivityEntry makeActivityEntry(std::string_view owner, std::string_view ip, std::string_view method,
                                std::string_view host, std::string_view requestUri);

// The entry as the log service receives it: one JSON object, members in
// alphabetical order ("ip", "message", "owner", "type").
std::string encodeActivityEntry(const ActivityEntry& entry);

// First-in first-out queue with a fixed bound. Producers never wait for
// room: a full queue drops the offered entry.
class ActivityQueue {
 public:
  static constexpr std::size_t kCapacity = 2000;
  explicit ActivityQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // False when the queue was full and the entry was dropped.
  bool offer(const ActivityEntry& entry);
  // The same for the entry of a request (see makeActivityEntry), made from
  // its parts only when there is room for it.
  bool offerRequest(std::string_view owner, std::string_view ip, std::string_view method, std::string_view host,
                    std::string_view requestUri);
  // The oldest entry, or nullopt when the queue is empty.
  std::optional<ActivityEntry> take();
  std::size_t size() const;

  // For the one consumer: the call made (under the queue's lock, so it must
  // only hand work on) when an entry arrives while the consumer sleeps.
  void setWaker(std::function<void()> waker);
  // True when the queue is empty; the consumer is then asleep until the next
  // offer calls the waker. False when there is work: the consumer stays awake.
  bool sleepIfEmpty();

 private:
  // Under the lock: appends one entry, its texts each behind its length.
  // The message is the concatenation of its parts.
  void pack(std::string_view owner, std::string_view type, std::string_view ip,
            std::span<const std::string_view> message);

  // Under the lock: an entry has arrived.
  void wakeConsumer();

  const std::size_t capacity_;
  mutable std::mutex lock_;  // held only to pack one entry in or move one out
  // Under the lock: drops the bytes of entries already taken once they are
  // at least half of the buffer, so that each byte is moved at most once on
  // average; gives back a large buffer once the queue has emptied.
  void reclaimTaken();

  // The waiting entries, oldest first, packed back to back from `head_` on:
  // each is its four texts (owner, type, ip, message), each behind its
  // length. While the log service is slow or down the queue stays full, and
  // a waiting entry then holds only its own bytes, no block or pointer of its
  // own. One flat text, so that packing an entry is a few copies.
  std::string packed_;
  std::size_t head_ = 0;  // where the oldest waiting entry begins
  std::size_t count_ = 0;
  std::function<void()> waker_;
  bool consumerAsleep_ = false;
};

// The process-wide queue.
ActivityQueue& activityQueue();

// Offers an entry to the process-wide queue; never waits, drops it when full.
void reportActivityLog(const ActivityEntry& entry);
// Offers the entry of a request (see makeActivityEntry) in the same way.
void reportRequestActivity(std::string_view owner, std::string_view ip, std::string_view method, std::string_view host,
                           std::string_view requestUri);

// Starts the endless worker: logs that it started; the worker posts every entry of the
// process-wide queue, one at a time and in order, to the log service
// ("http://localhost:4050/api/internal/log/add") through the server's
// outgoing client, each exchange limited to 5 seconds. A failed post drops
// its entry silently and the worker pauses for a second, the next entries
// waiting in the queue; the reply is read and discarded. The loop must be run
// by one thread.
void startActivityLogWorker(boost::asio::io_context& loop);

namespace detail {
// The worker's loop over a given queue and URL, without the start line.
http::Task<void> forwardActivity(ActivityQueue& queue, std::string url);
}  // namespace detail

}  // namespace torvane::activity
