// Activity log: one entry per request that reaches the listeners, queued
// without waiting and forwarded to the panel's log service.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::activity {

// One activity entry: four text members.
struct ActivityEntry {
  std::string owner;  // owner of the request's domain record; empty without one
  std::string type = "HTTP";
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
  bool offer(ActivityEntry entry);
  // The oldest entry, or nullopt when the queue is empty.
  std::optional<ActivityEntry> take();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;  // held only to move one entry in or out
  std::deque<ActivityEntry> entries_;
};

// The process-wide queue.
ActivityQueue& activityQueue();

// Offers an entry to the process-wide queue; never waits, drops it when full.
void reportActivityLog(ActivityEntry entry);

}  // namespace torvane::activity
