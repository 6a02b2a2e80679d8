// Which pool serves a request, the client-factory table, and the
// confinement of scripts reached through symbolic links.
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "core/path_status.hpp"
#include "php/internal.hpp"

namespace torvane::php::detail {
namespace {

constexpr std::string_view kDefaultSocketDir = "/var/run/php";

// Looked up with the socket path as a view: the caller's path needs no copy.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
};

struct FactoryTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, fastcgi::ClientFactory, PathHash, std::equal_to<>> factories;
};

FactoryTable& factoryTable() {
  static FactoryTable table;
  return table;
}

// The two socket paths of an owner's pool, written once per thread rather
// than for every request. Bounded: past the cap the table starts afresh.
struct SocketNames {
  std::string dirSetting, version, owner;
  std::string own, shared;
};

constexpr std::size_t kMaxSocketNames = 256;

const SocketNames& socketNamesOf(std::string_view dirSetting, std::string_view version, std::string_view owner) {
  thread_local std::vector<SocketNames> known;
  for (const SocketNames& n : known) {
    if (n.owner == owner && n.version == version && n.dirSetting == dirSetting) return n;
  }
  if (known.size() >= kMaxSocketNames) known.clear();
  std::string dir = dirSetting.empty() ? std::string(kDefaultSocketDir)
                                       : joinPath({dirSetting, "php" + std::string(version)});
  return known.emplace_back(SocketNames{std::string(dirSetting), std::string(version), std::string(owner),
                                        format("%s/php%s-%s.sock", dir, version, owner),
                                        format("%s/php%s-fpm.sock", dir, version)});
}

}  // namespace

std::string_view poolSocket(std::string_view socketDirSetting, std::string_view version, std::string_view owner) {
  const SocketNames& names = socketNamesOf(socketDirSetting, version, owner);
  // Asked again by every PHP request of the turn; a socket is never opened.
  auto status = pathStatusThisTurn(names.own, PathNeed::statusOnly);
  if (status->exists() && !status->isDirectory()) return names.own;
  return names.shared;
}

const PoolClients& clientFactoryFor(std::string_view socket) {
  // The thread's last pool is asked first: requests for one site come in
  // runs, and an entry of the table never moves nor goes.
  thread_local const PoolClients* last = nullptr;
  if (last != nullptr && last->first == socket) return *last;
  FactoryTable& table = factoryTable();
  {
    std::shared_lock lock(table.mutex);
    auto it = table.factories.find(socket);
    if (it != table.factories.end()) return *(last = &*it);
  }
  std::unique_lock lock(table.mutex);
  auto it = table.factories.find(socket);
  if (it == table.factories.end()) {
    it = table.factories.emplace(std::string(socket), fastcgi::ClientFactory()).first;
    it->second = fastcgi::SimpleClientFactory(fastcgi::SimpleConnFactory("unix", it->first));
  }
  return *(last = &*it);
}

bool scriptConfined(const std::string& scriptFilename, std::string_view documentRoot, std::string_view owner) {
  if (owner == "root") return true;
  std::optional<std::string> real = realPathOf(scriptFilename);
  if (!real) return true;
  // The common case, a document root without links, needs no further look-up.
  if (isWithin(*real, documentRoot)) return true;
  if (isWithin(*real, realPathOf(std::string(documentRoot)).value_or(""))) return true;
  return isWithin(*real, realPathOf(joinPath({"/home", owner})).value_or(""));
}

}  // namespace torvane::php::detail
