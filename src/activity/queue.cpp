// The activity entry, its wire form and the bounded queue between the
// request threads and the forwarding worker.
#include "activity/activity.hpp"

#include <array>
#include <cstring>

#include "store/store.hpp"

namespace torvane::activity {

namespace {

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

namespace {

// A length as it is packed: seven bits a byte, low bits first, the top bit
// set on every byte but the last. Most texts of an entry take one byte.
std::size_t lengthSize(std::size_t length) {
  std::size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

char* putLength(char* out, std::size_t length) {
  for (; length >= 0x80; length >>= 7) *out++ = static_cast<char>(0x80 | (length & 0x7f));
  *out++ = static_cast<char>(length);
  return out;
}

char* putText(char* out, std::string_view text) {
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

std::size_t takeLength(const char*& at) {
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return length;
  }
}

// A buffer larger than this is given back when the queue empties: one burst
// of long entries does not hold its room for the life of the process.
constexpr std::size_t kKeptRoom = 64 * 1024;

}  // namespace

void ActivityQueue::pack(std::string_view owner, std::string_view type, std::string_view ip,
                         std::span<const std::string_view> message) {
  // The entry's exact size first, so that it is written in place with one
  // growth of the text at most.
  std::size_t messageLength = 0;
  for (std::string_view part : message) messageLength += part.size();
  std::size_t size = lengthSize(messageLength) + messageLength;
  for (std::string_view text : {owner, type, ip}) size += lengthSize(text.size()) + text.size();
  const std::size_t start = packed_.size();
  packed_.resize(start + size);
  char* out = packed_.data() + start;
  for (std::string_view text : {owner, type, ip}) out = putText(putLength(out, text.size()), text);
  out = putLength(out, messageLength);
  for (std::string_view part : message) out = putText(out, part);
  ++count_;
}

bool ActivityQueue::offer(const ActivityEntry& entry) {
  std::lock_guard guard(lock_);
  if (count_ >= capacity_) return false;
  std::string_view message = entry.message;
  pack(entry.owner, entry.type, entry.ip, std::span(&message, 1));
  wakeConsumer();
  return true;
}

bool ActivityQueue::offerRequest(std::string_view owner, std::string_view ip, std::string_view method,
                                 std::string_view host, std::string_view requestUri) {
  std::lock_guard guard(lock_);
  if (count_ >= capacity_) return false;
  auto message = requestMessage(method, host, requestUri);
  pack(owner, kRequestActivityType, ip, message);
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
  consumerAsleep_ = count_ == 0;
  return consumerAsleep_;
}

std::optional<ActivityEntry> ActivityQueue::take() {
  std::lock_guard guard(lock_);
  if (count_ == 0) return std::nullopt;
  ActivityEntry entry;
  const char* at = packed_.data() + head_;
  for (std::string* text : {&entry.owner, &entry.type, &entry.ip, &entry.message}) {
    std::size_t length = takeLength(at);
    text->assign(at, length);
    at += length;
  }
  head_ = static_cast<std::size_t>(at - packed_.data());
  --count_;
  reclaimTaken();
  return entry;
}

void ActivityQueue::reclaimTaken() {
  if (count_ == 0) {
    head_ = 0;
    if (packed_.capacity() > kKeptRoom) {
      std::string().swap(packed_);
    } else {
      packed_.clear();
    }
  } else if (head_ >= packed_.size() / 2) {
    packed_.erase(0, head_);
    head_ = 0;
  }
}

std::size_t ActivityQueue::size() const {
  std::lock_guard guard(lock_);
  return count_;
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
