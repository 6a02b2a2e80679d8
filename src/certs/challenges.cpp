// The in-memory ACME challenge answers.
#include "certs/certs.hpp"

namespace torvane {

// Returns a copy made under the shared lock, so the value stays valid after a later erase or store
// for the same path.
std::optional<std::string> ChallengeStore::load(std::string_view path) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(std::string(path));
  if (it == entries_.end()) return std::nullopt;
  return it->second.keyAuthorization;
}

void ChallengeStore::store(std::string path, std::string keyAuthorization, Clock::time_point now) {
  std::unique_lock lock(mutex_);
  entries_[std::move(path)] = Entry{std::move(keyAuthorization), now};
}

void ChallengeStore::erase(std::string_view path) {
  std::unique_lock lock(mutex_);
  entries_.erase(std::string(path));
}

void ChallengeStore::clear() {
  std::unique_lock lock(mutex_);
  entries_.clear();
}

// The comparison is strict, so an entry stored exactly at storedBefore survives. std::erase_if
// returns the number of entries removed.
std::size_t ChallengeStore::sweep(Clock::time_point storedBefore) {
  std::unique_lock lock(mutex_);
  return std::erase_if(entries_, [&](const auto& item) { return item.second.storedAt < storedBefore; });
}

// Never deleted, so the store outlives static destruction.
ChallengeStore& challengeStore() {
  static ChallengeStore* store = new ChallengeStore();
  return *store;
}

}  // namespace torvane
