// The activity entry, its wire form and the bounded queue between the
// request threads and the forwarding worker.
#include "activity/activity.hpp"

#include "store/store.hpp"

namespace torvane::activity {

ActivityEntry makeActivityEntry(std::string_view owner, std::string_view ip, std::string_view method,
                                std::string_view host, std::string_view requestUri) {
  ActivityEntry entry;
  entry.owner = owner;
  entry.ip = ip;
  entry.message.reserve(method.size() + 1 + host.size() + requestUri.size());
  entry.message.append(method).append(" ").append(host).append(requestUri);
  return entry;
}

std::string encodeActivityEntry(const ActivityEntry& entry) {
  return store::encodeFlatJsonObject(
      {{"ip", entry.ip}, {"message", entry.message}, {"owner", entry.owner}, {"type", entry.type}});
}

bool ActivityQueue::offer(ActivityEntry entry) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= capacity_) return false;
  entries_.push_back(std::move(entry));
  if (consumerAsleep_) {
    consumerAsleep_ = false;
    if (waker_) waker_();
  }
  return true;
}

void ActivityQueue::setWaker(std::function<void()> waker) {
  std::lock_guard guard(lock_);
  waker_ = std::move(waker);
}

bool ActivityQueue::sleepIfEmpty() {
  std::lock_guard guard(lock_);
  consumerAsleep_ = entries_.empty();
  return consumerAsleep_;
}

std::optional<ActivityEntry> ActivityQueue::take() {
  std::lock_guard guard(lock_);
  if (entries_.empty()) return std::nullopt;
  ActivityEntry entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

std::size_t ActivityQueue::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

ActivityQueue& activityQueue() {
  static ActivityQueue* queue = new ActivityQueue();  // outlives the worker
  return *queue;
}

void reportActivityLog(ActivityEntry entry) { activityQueue().offer(std::move(entry)); }

}  // namespace torvane::activity
