// The activity entry, its wire form and the bounded queue between the
// request threads and the forwarding worker.
#include "activity/activity.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "store/store.hpp"

namespace torvane::activity {

namespace {

// The texts of an entry, in the order they are packed: owner, type, ip, message.
constexpr std::size_t kTextCount = 4;

// The message of a request's entry, "METHOD host/request-uri", in the parts
// it is joined from.
std::array<std::string_view, 4> requestMessage(std::string_view method, std::string_view host,
                                               std::string_view requestUri) {
  return {method, " ", host, requestUri};
}

}  // namespace

ActivityEntry makeActivityEntry(std::string_view owner, std::string_view ip, std::string_view method,
                                std::string_view host, std::string_view requestUri) {
  ActivityEntry entry;
  entry.owner = owner;
  entry.ip = ip;
  auto message = requestMessage(method, host, requestUri);
  for (std::string_view part : message) entry.message.append(part);
  return entry;
}

std::string encodeActivityEntry(const ActivityEntry& entry) {
  return store::encodeFlatJsonObject(
      {{"ip", entry.ip}, {"message", entry.message}, {"owner", entry.owner}, {"type", entry.type}});
}

ActivityQueue::Packed::Packed(std::string_view owner, std::string_view type, std::string_view ip,
                              std::span<const std::string_view> message) {
  std::uint32_t lengths[kTextCount] = {static_cast<std::uint32_t>(owner.size()),
                                       static_cast<std::uint32_t>(type.size()),
                                       static_cast<std::uint32_t>(ip.size()), 0};
  for (std::string_view part : message) lengths[3] += static_cast<std::uint32_t>(part.size());
  std::size_t total = sizeof lengths;
  for (std::uint32_t length : lengths) total += length;
  block_ = std::make_unique_for_overwrite<char[]>(total);
  std::memcpy(block_.get(), lengths, sizeof lengths);
  char* at = block_.get() + sizeof lengths;
  auto put = [&at](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(owner);
  put(type);
  put(ip);
  for (std::string_view part : message) put(part);
}

ActivityEntry ActivityQueue::Packed::unpack() const {
  std::uint32_t lengths[kTextCount];
  std::memcpy(lengths, block_.get(), sizeof lengths);
  const char* at = block_.get() + sizeof lengths;
  ActivityEntry entry;
  std::string* texts[kTextCount] = {&entry.owner, &entry.type, &entry.ip, &entry.message};
  for (std::size_t i = 0; i < kTextCount; ++i) {
    texts[i]->assign(at, lengths[i]);
    at += lengths[i];
  }
  return entry;
}

bool ActivityQueue::offer(const ActivityEntry& entry) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= capacity_) return false;
  std::string_view message = entry.message;
  entries_.emplace_back(entry.owner, entry.type, entry.ip, std::span(&message, 1));
  wakeConsumer();
  return true;
}

bool ActivityQueue::offerRequest(std::string_view owner, std::string_view ip, std::string_view method,
                                 std::string_view host, std::string_view requestUri) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= capacity_) return false;
  auto message = requestMessage(method, host, requestUri);
  entries_.emplace_back(owner, kRequestActivityType, ip, message);
  wakeConsumer();
  return true;
}

void ActivityQueue::wakeConsumer() {
  if (consumerAsleep_) {
    consumerAsleep_ = false;
    if (waker_) waker_();
  }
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
  std::optional<Packed> packed;
  {
    std::lock_guard guard(lock_);
    if (entries_.empty()) return std::nullopt;
    packed.emplace(std::move(entries_.front()));
    entries_.pop_front();
  }
  return packed->unpack();
}

std::size_t ActivityQueue::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

ActivityQueue& activityQueue() {
  static ActivityQueue* queue = new ActivityQueue();  // outlives the worker
  return *queue;
}

void reportActivityLog(const ActivityEntry& entry) { activityQueue().offer(entry); }

void reportRequestActivity(std::string_view owner, std::string_view ip, std::string_view method, std::string_view host,
                           std::string_view requestUri) {
  activityQueue().offerRequest(owner, ip, method, host, requestUri);
}

}  // namespace torvane::activity
