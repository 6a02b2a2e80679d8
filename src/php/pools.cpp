// Which pool serves a request, the client-factory table, and the
// confinement of scripts reached through symbolic links.
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/core.hpp"
#include "core/path_status.hpp"
#include "php/internal.hpp"

namespace torvane::php::detail {
namespace {

constexpr std::string_view kDefaultSocketDir = "/var/run/php";

struct FactoryTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string, fastcgi::ClientFactory> factories;
};

FactoryTable& factoryTable() {
  static FactoryTable table;
  return table;
}

}  // namespace

std::string poolSocket(std::string_view socketDirSetting, std::string_view version, std::string_view owner) {
  std::string dir = socketDirSetting.empty() ? std::string(kDefaultSocketDir)
                                             : joinPath({socketDirSetting, "php" + std::string(version)});
  std::string own = format("%s/php%s-%s.sock", dir, version, owner);
  auto status = pathStatusThisTurn(own);  // asked again by every PHP request of the turn
  if (status->exists() && !status->isDirectory()) return own;
  return format("%s/php%s-fpm.sock", dir, version);
}

const fastcgi::ClientFactory& clientFactoryFor(const std::string& socket) {
  FactoryTable& table = factoryTable();
  {
    std::shared_lock lock(table.mutex);
    auto it = table.factories.find(socket);
    if (it != table.factories.end()) return it->second;
  }
  std::unique_lock lock(table.mutex);
  auto [it, added] = table.factories.try_emplace(socket);
  if (added) it->second = fastcgi::SimpleClientFactory(fastcgi::SimpleConnFactory("unix", socket));
  return it->second;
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
