// What a path names, read once per turn of an event loop: the requests that
// a loop handles together share one open descriptor and one status read,
// so a busy site pays one open and one status call per file and turn
// instead of several per request. A request arriving in a later turn reads
// the path afresh, so an answer is never older than the turn it was made in.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class any_io_executor;
}

namespace torvane {

// What a look-up is for: a file that is only checked (a script handed to
// another program, a socket) needs its status alone, which spares the open
// and the close of the descriptor.
enum class PathNeed { descriptor, statusOnly };

// What serving a path from a document root needs of it, for the look-ups
// made before and by that step, which share their status: a PHP script is
// run by its pool and never sent, so its status is enough; any other file
// may be sent through the descriptor.
inline PathNeed needOfServedPath(std::string_view path) {
  return path.ends_with(".php") ? PathNeed::statusOnly : PathNeed::descriptor;
}

// The path opened read-only without blocking when it can be (and a
// descriptor is needed), and its status (following links) in any case: from
// the open descriptor, so that the two describe the same object, else from
// the path.
class PathStatus {
 public:
  explicit PathStatus(const std::string& path, PathNeed need = PathNeed::descriptor);
  PathStatus(const PathStatus&) = delete;
  PathStatus& operator=(const PathStatus&) = delete;
  ~PathStatus();

  int fd() const { return fd_; }  // -1 when the path could not be opened
  const struct stat& info() const { return info_; }
  int error() const { return error_; }  // of the status read; 0 when info() holds
  bool exists() const { return error_ == 0; }
  bool isDirectory() const { return error_ == 0 && S_ISDIR(info_.st_mode); }
  bool missing() const { return error_ == ENOENT || error_ == ENOTDIR; }

 private:
  int fd_ = -1;
  struct stat info_ {};
  int error_ = ENOENT;
};

// The status of `path` for the current turn of the loop that runs
// `executor` on the calling thread: read on first use, then shared until
// the handlers already queued on that loop have run. Holders keep the
// descriptor open for as long as they need it. The first look-up of the
// turn decides whether there is a descriptor: one made for the status alone
// has none for the later ones, which then open the path themselves.
std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path,
                                                     const boost::asio::any_io_executor& executor,
                                                     PathNeed need = PathNeed::descriptor);
// The same for callers without the executor at hand: shared when a turn of
// the calling thread's loop is in progress (an earlier lookup in it took the
// executor), read afresh and not kept otherwise.
std::shared_ptr<const PathStatus> pathStatusThisTurn(const std::string& path, PathNeed need = PathNeed::descriptor);

}  // namespace torvane
