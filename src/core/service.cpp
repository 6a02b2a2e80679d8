// Living under a service manager: the readiness message, and the hand-over
// from a running server to its successor on reload.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/core.hpp"
#include "core/handover.hpp"

namespace torvane {
namespace {

// The program file of a process; a binary replaced by an upgrade reads as
// "path (deleted)", which still names the same program.
std::string programOf(pid_t pid) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// Names the listening sockets a server hands to its successor: their
// descriptor numbers, separated by commas.
constexpr std::string_view kHandedOverVariable = "TORVANE_HANDED_OVER_LISTENERS";

// The local port of a listening TCP socket; 0 for any other descriptor.
unsigned listeningPort(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0) return 0;
  length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return 0;
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The descriptors of this process's listening TCP sockets, in order.
std::vector<int> ownListeners() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc() && end == name.data() + name.size() && fd > 2 && listeningPort(fd) != 0) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The handed-over descriptors no listener has taken yet: those still open
// without close-on-exec that are listening sockets.
std::vector<int> untakenHandedOver() {
  std::vector<int> fds;
  const char* list = std::getenv(std::string(kHandedOverVariable).c_str());
  if (list == nullptr) return fds;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
    int fd = -1;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), fd);
    if (ec != std::errc() || end != piece.data() + piece.size() || fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && listeningPort(fd) != 0) fds.push_back(fd);
  }
  return fds;
}

// The child's environment: this process's, with the handed-over listeners
// named. Made before fork, since the child may not allocate.
std::vector<std::string> successorEnvironment(const std::vector<int>& listeners) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with(kHandedOverVariable) && entry.size() > kHandedOverVariable.size() &&
        entry[kHandedOverVariable.size()] == '=') {
      continue;
    }
    env.emplace_back(entry);
  }
  std::string named = std::string(kHandedOverVariable) + "=";
  for (std::size_t i = 0; i < listeners.size(); ++i) named += (i ? "," : "") + std::to_string(listeners[i]);
  env.push_back(std::move(named));
  return env;
}

}  // namespace

void notifyServiceManager(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
  ::close(fd);
}

Error startSuccessor() {
  std::string program = programOf(::getpid());
  if (program.empty()) return Error("cannot read /proc/self/exe");
  std::vector<int> listeners = ownListeners();
  std::vector<std::string> environment = successorEnvironment(listeners);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) and the parent reads nothing.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  std::vector<int> keep = listeners;
  keep.push_back(report[1]);
  std::sort(keep.begin(), keep.end());
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error(std::string("fork: ") + std::strerror(e));
  }
  if (child == 0) {
    // Nothing else of the running server (connections, files) may leak into
    // the successor: only standard input, output and error, the listening
    // sockets and the report pipe stay open.
    unsigned next = 3;
    for (int fd : keep) {
      if (static_cast<unsigned>(fd) > next) ::close_range(next, static_cast<unsigned>(fd) - 1, 0);
      next = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(next, ~0U, 0);
    for (int fd : listeners) ::fcntl(fd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {program.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    ::waitpid(child, nullptr, 0);
    return Error("exec " + program + ": " + std::strerror(childErrno));
  }
  return Error();
}

std::vector<int> takeHandedOverListeners(unsigned port) {
  std::vector<int> taken;
  for (int fd : untakenHandedOver()) {
    if (listeningPort(fd) != port) continue;
    // Taken: no later child inherits it by accident.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    taken.push_back(fd);
  }
  return taken;
}

bool retirePredecessor() {
  // A port this program no longer listens on: nobody would accept what the
  // kernel queues there.
  for (int fd : untakenHandedOver()) ::close(fd);
  pid_t parent = ::getppid();
  if (parent <= 1) return false;
  std::string ours = programOf(::getpid());
  if (ours.empty() || programOf(parent) != ours) return false;
  return ::kill(parent, SIGTERM) == 0;
}

}  // namespace torvane
