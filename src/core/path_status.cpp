// The per-turn path status cache: one table per thread, emptied by a handler
// posted to the loop when its first entry is made.
#include "core/path_status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <vector>

namespace torvane {

PathStatus::PathStatus(const std::string& path, PathNeed need) {
  if (need == PathNeed::statusOnly) {
    error_ = ::stat(path.c_str(), &info_) == 0 ? 0 : errno;
    return;
  }
  // Without blocking: a FIFO would otherwise hold the thread until a writer appears.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int openError = errno;
  if (fd_ < 0 && (openError == ENOENT || openError == ENOTDIR)) {
    error_ = openError;
    return;
  }
  int rc = fd_ >= 0 ? ::fstat(fd_, &info_) : ::stat(path.c_str(), &info_);
  error_ = rc == 0 ? 0 : errno;
}

PathStatus::~PathStatus() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Emptied entries kept for the next turns, so that a steady load records
// its paths without allocating; the rest of a large turn's go.
constexpr std::size_t kSpareEntries = 64;

struct TurnTable {
  using Entries = std::unordered_map<std::string, std::shared_ptr<const PathStatus>>;
  Entries entries;
  std::vector<Entries::node_type> spare;  // their statuses released, their path texts kept for reuse
  // The entry found or made last: a request's steps ask for one path in a
  // row, which is then compared instead of hashed. Cleared with the entries.
  Entries::value_type* last = nullptr;
  bool clearPosted = false;
};

TurnTable& turnTable() {
  thread_local TurnTable table;
  return table;
}

void endTurn(TurnTable& t) {
  t.last = nullptr;
  while (!t.entries.empty() && t.spare.size() < kSpareEntries) {
    TurnTable::Entries::node_type entry = t.entries.extract(t.entries.begin());
    entry.mapped().reset();  // holders keep theirs; the table lets go now
    t.spare.push_back(std::move(entry));
  }
  t.entries.clear();
  t.clearPosted = false;
}

// The entry of the path in this turn, or null.
const std::shared_ptr<const PathStatus>* findThisTurn(TurnTable& t, const std::string& path) {
  if (t.last != nullptr && t.last->first == path) return &t.last->second;
  auto found = t.entries.find(path);
  if (found == t.entries.end()) return nullptr;
  t.last = &*found;
  return &found->second;
}

void remember(TurnTable& t, const std::string& path, std::shared_ptr<const PathStatus> status) {
  if (t.spare.empty()) {
    t.last = &*t.entries.emplace(path, std::move(status)).first;
    return;
  }
  TurnTable::Entries::node_type entry = std::move(t.spare.back());
  t.spare.pop_back();
  entry.key() = path;
  entry.mapped() = std::move(status);
  t.last = &*t.entries.insert(std::move(entry)).position;
}

}  // namespace

std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path,
                                                     const boost::asio::any_io_executor& executor, PathNeed need) {
  TurnTable& table = turnTable();
  if (auto* found = findThisTurn(table, path)) return *found;
  auto status = std::make_shared<const PathStatus>(path, need);
  if (!table.clearPosted) {
    // Runs on this thread after the handlers queued so far: the end of the turn.
    boost::asio::post(executor, [] { endTurn(turnTable()); });
    table.clearPosted = true;
  }
  remember(table, path, status);
  return status;
}

std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path, PathNeed need) {
  TurnTable& table = turnTable();
  if (!table.clearPosted) return std::make_shared<const PathStatus>(path, need);
  if (auto* found = findThisTurn(table, path)) return *found;
  auto status = std::make_shared<const PathStatus>(path, need);
  remember(table, path, status);
  return status;
}

}  // namespace torvane
