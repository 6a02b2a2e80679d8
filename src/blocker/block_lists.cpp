// The whitelist and the block sets: loaded from the blocker database, indexed
// once per load, swapped in whole, and asked once per request.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "blocker/address_set.hpp"
#include "blocker/blocker.hpp"
#include "blocker/internal.hpp"
#include "store/store.hpp"

namespace torvane::blocker {
namespace {

using internal::AddressSet;
using internal::ParsedAddress;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using OwnerSets = std::unordered_map<std::string, AddressSet, StringHash, std::equal_to<>>;

bool isSystemWide(std::string_view owner, std::string_view scope) { return scope == "SYSTEM" || owner == "root"; }

// A block this process made, kept until a reload has certainly read its record.
struct LocalBlock {
  std::uint64_t id;
  std::string ip;
  std::string owner;
  bool systemWide;
  bool writeEnded = false;
  std::uint64_t endedInGeneration = 0;  // the reload generation current when the write ended
};

// Each list has its own lock; requests take them one at a time, reads only.
struct BlockLists {
  std::shared_mutex whitelistLock;
  AddressSet whitelist;
  std::shared_mutex systemLock;
  AddressSet system;
  std::shared_mutex ownersLock;
  OwnerSets owners;

  // Whether each list holds nothing, set under its lock after every change:
  // most servers have no whitelist and many no blocks, and a request then
  // skips that list's lock. Seeing "empty" is reading before a change that
  // is still being made, as if the lock had been taken first.
  std::atomic<bool> whitelistEmpty{true};
  std::atomic<bool> systemEmpty{true};
  std::atomic<bool> ownersEmpty{true};

  std::mutex localLock;  // taken after the set locks, never before
  std::list<LocalBlock> localBlocks;
  std::uint64_t nextLocalId = 1;
  std::atomic<std::uint64_t> reloadGeneration{0};
};

BlockLists& lists() {
  static BlockLists* state = new BlockLists();  // outlives the background tasks
  return *state;
}

struct LoadedBlockSets {
  AddressSet system;
  OwnerSets owners;
};

// Entry texts of one bucket's keys; nullopt when the read failed.
std::optional<std::vector<std::string>> readWhitelist(store::Database& db, Error& error) {
  std::vector<std::string> keys;
  error = store::sqlForEach(db, "fail2ban_whitelist", [&](std::string_view key, std::string_view) {
    keys.emplace_back(key);
    return Error();
  });
  if (error) return std::nullopt;
  return keys;
}

std::optional<LoadedBlockSets> readBlockSets(store::Database& db, Error& error) {
  std::vector<std::string> system;
  std::unordered_map<std::string, std::vector<std::string>> owners;
  error = store::sqlForEach(db, "fail2ban_blocked", [&](std::string_view key, std::string_view value) {
    std::optional<std::vector<std::string>> record = store::decodeTextMembers(value, {"ip", "owner", "scope"});
    if (!record) return Error();  // not a block record: skipped, the others still load
    const std::string& owner = (*record)[1];
    const std::string& scope = (*record)[2];
    if (isSystemWide(owner, scope)) {
      system.emplace_back(key);
    } else if (!owner.empty()) {
      owners[owner].emplace_back(key);
    }
    return Error();
  });
  if (error) return std::nullopt;
  LoadedBlockSets loaded;
  loaded.system = AddressSet::fromEntries(system);
  for (const auto& [owner, entries] : owners) loaded.owners.emplace(owner, AddressSet::fromEntries(entries));
  return loaded;
}

// Under the lists' locks, after a change to them.
void noteSystemSize(BlockLists& l) { l.systemEmpty.store(l.system.size() == 0, std::memory_order_release); }
void noteOwnersSize(BlockLists& l) { l.ownersEmpty.store(l.owners.empty(), std::memory_order_release); }
void noteWhitelistSize(BlockLists& l) {
  l.whitelistEmpty.store(l.whitelist.size() == 0, std::memory_order_release);
}

void addToSets(BlockLists& l, std::string_view ip, std::string_view owner, bool systemWide) {
  if (systemWide) {
    std::unique_lock lock(l.systemLock);
    l.system.addExact(ip);
    noteSystemSize(l);
  } else {
    std::unique_lock lock(l.ownersLock);
    auto it = l.owners.find(owner);
    if (it == l.owners.end()) it = l.owners.emplace(std::string(owner), AddressSet()).first;
    it->second.addExact(ip);
    noteOwnersSize(l);
  }
}

// Under the set locks: puts back the blocks whose records the reload of
// `generation` may not have seen, and forgets those it certainly read.
void reapplyLocalBlocks(BlockLists& l, LoadedBlockSets& loaded, std::uint64_t generation) {
  std::lock_guard local(l.localLock);
  for (auto it = l.localBlocks.begin(); it != l.localBlocks.end();) {
    if (it->writeEnded && it->endedInGeneration < generation) {
      it = l.localBlocks.erase(it);
      continue;
    }
    if (it->systemWide) {
      loaded.system.addExact(it->ip);
    } else {
      auto set = loaded.owners.find(it->owner);
      if (set == loaded.owners.end()) set = loaded.owners.emplace(it->owner, AddressSet()).first;
      set->second.addExact(it->ip);
    }
    ++it;
  }
}

}  // namespace

bool isIpBlocked(std::string_view ip, std::string_view owner) {
  return internal::listVerdict(ip, owner) == internal::ListVerdict::kBlocked;
}

void loadWhitelistCache() {
  std::shared_ptr<store::Database> db = store::blockerDb();
  AddressSet whitelist;
  if (db) {
    Error error;
    std::optional<std::vector<std::string>> keys = readWhitelist(*db, error);
    if (!keys) {
      logf("[IPBLOCKER] Whitelist reload failed, keeping the previous whitelist: %v", error);
      return;
    }
    whitelist = AddressSet::fromEntries(*keys);
  }
  BlockLists& l = lists();
  std::unique_lock lock(l.whitelistLock);
  l.whitelist = std::move(whitelist);
  noteWhitelistSize(l);
}

void loadBlockedIPCache() {
  BlockLists& l = lists();
  const std::uint64_t generation = ++l.reloadGeneration;  // before the read: writes ending from now may be missed
  std::shared_ptr<store::Database> db = store::blockerDb();
  LoadedBlockSets loaded;
  if (db) {
    Error error;
    std::optional<LoadedBlockSets> read = readBlockSets(*db, error);
    if (!read) {
      logf("[IPBLOCKER] Block list reload failed, keeping the previous block lists: %v", error);
      return;
    }
    loaded = std::move(*read);
  }
  std::unique_lock systemLock(l.systemLock);
  std::unique_lock ownersLock(l.ownersLock);
  reapplyLocalBlocks(l, loaded, generation);
  l.system = std::move(loaded.system);
  l.owners = std::move(loaded.owners);
  noteSystemSize(l);
  noteOwnersSize(l);
}

namespace internal {

ListVerdict listVerdict(std::string_view ip, std::string_view owner) {
  BlockLists& l = lists();
  std::optional<ParsedAddress> parsed;  // parsed once, when a CIDR block first needs it
  if (!l.whitelistEmpty.load(std::memory_order_acquire)) {
    std::shared_lock lock(l.whitelistLock);
    if (l.whitelist.contains(ip, parsed)) return ListVerdict::kWhitelisted;
  }
  if (!l.systemEmpty.load(std::memory_order_acquire)) {
    std::shared_lock lock(l.systemLock);
    if (l.system.contains(ip, parsed)) return ListVerdict::kBlocked;
  }
  if (owner.empty() || owner == "root" || l.ownersEmpty.load(std::memory_order_acquire)) return ListVerdict::kNeither;
  std::shared_lock lock(l.ownersLock);
  auto it = l.owners.find(owner);
  return it != l.owners.end() && it->second.contains(ip, parsed) ? ListVerdict::kBlocked : ListVerdict::kNeither;
}

std::uint64_t addLocalBlock(std::string_view ip, std::string_view owner, std::string_view scope) {
  BlockLists& l = lists();
  const bool systemWide = isSystemWide(owner, scope);
  std::uint64_t id;
  {
    std::lock_guard local(l.localLock);
    id = l.nextLocalId++;
    l.localBlocks.push_back(LocalBlock{id, std::string(ip), std::string(owner), systemWide});
  }
  // A reload between the two steps re-applies the block itself; adding it
  // twice is harmless.
  addToSets(l, ip, owner, systemWide);
  return id;
}

void blockStored(std::uint64_t id) {
  BlockLists& l = lists();
  std::lock_guard local(l.localLock);
  for (LocalBlock& b : l.localBlocks) {
    if (b.id != id) continue;
    b.writeEnded = true;
    b.endedInGeneration = l.reloadGeneration.load();
    return;
  }
}

void clearBlockSets() {
  BlockLists& l = lists();
  {
    std::unique_lock lock(l.whitelistLock);
    l.whitelist = AddressSet();
    noteWhitelistSize(l);
  }
  std::unique_lock systemLock(l.systemLock);
  std::unique_lock ownersLock(l.ownersLock);
  std::lock_guard local(l.localLock);
  l.system = AddressSet();
  l.owners.clear();
  l.localBlocks.clear();
  noteSystemSize(l);
  noteOwnersSize(l);
}

}  // namespace internal
}  // namespace torvane::blocker
