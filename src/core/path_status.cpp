// The per-turn path status cache: one table per thread, emptied by a handler
// posted to the loop when its first entry is made.
#include "core/path_status.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

namespace torvane {

PathStatus::PathStatus(const std::string& path) {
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

struct TurnTable {
  std::unordered_map<std::string, std::shared_ptr<const PathStatus>> entries;
  bool clearPosted = false;
};

TurnTable& turnTable() {
  thread_local TurnTable table;
  return table;
}

}  // namespace

std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path,
                                                     const boost::asio::any_io_executor& executor) {
  TurnTable& table = turnTable();
  if (auto found = table.entries.find(path); found != table.entries.end()) return found->second;
  auto status = std::make_shared<const PathStatus>(path);
  if (!table.clearPosted) {
    // Runs on this thread after the handlers queued so far: the end of the turn.
    boost::asio::post(executor, [] {
      TurnTable& t = turnTable();
      t.entries.clear();
      t.clearPosted = false;
    });
    table.clearPosted = true;
  }
  table.entries.emplace(path, status);
  return status;
}

std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path) {
  TurnTable& table = turnTable();
  if (!table.clearPosted) return std::make_shared<const PathStatus>(path);
  if (auto found = table.entries.find(path); found != table.entries.end()) return found->second;
  auto status = std::make_shared<const PathStatus>(path);
  table.entries.emplace(path, status);
  return status;
}

}  // namespace torvane
