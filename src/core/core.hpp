// Core of the server: identity, fixed paths, the logger, failures as values,
// path joining, the server configuration and the shared copy-buffer pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace torvane {

// ---- identity and fixed paths -------------------------------------------

inline constexpr std::string_view kServerName = "Torvane-web";
inline constexpr std::string_view kServerVersion = "0.0.193";

inline constexpr std::string_view kBaseDir = "/home/root/torvane";
inline constexpr std::string_view kConfigDir = "/home/root/torvane/config";
inline constexpr std::string_view kUsersDir = "/home/root/torvane/users";
inline constexpr std::string_view kCertsDir = "/home/root/torvane/certs";
inline constexpr std::string_view kAcmeChallengeDir = "/home/root/torvane/acme-challenges";

// ---- failures as values ---------------------------------------------------

// A failure with its text; a default-constructed Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), failed_(true) {}
  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool failed_ = false;
};

// ---- message formatting ----------------------------------------------------

namespace detail {
// One value of a message, seen as text without a copy; an integer is
// written into the argument itself.
class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(const char* s) : text_(s ? s : "") {}
  FormatArg(const Error& e) : text_(e.message()) {}
  FormatArg(bool b) : text_(b ? "true" : "false") {}
  template <class T>
    requires std::is_integral_v<T>
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      writeDigits(static_cast<long long>(v));
    } else {
      writeDigits(static_cast<unsigned long long>(v));
    }
  }
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;

  std::string_view text() const { return digitsLength_ > 0 ? std::string_view(digits_, digitsLength_) : text_; }

 private:
  void writeDigits(long long v);
  void writeDigits(unsigned long long v);

  std::string_view text_;
  char digits_[24];
  std::size_t digitsLength_ = 0;
};

std::string formatList(std::string_view fmt, std::initializer_list<FormatArg> args);
void appendFormatted(std::string& out, std::string_view fmt, std::initializer_list<FormatArg> args);
// logf's line, formatted in a buffer the thread keeps.
void logFormatted(std::string_view fmt, std::initializer_list<FormatArg> args);
}  // namespace detail

// Fills a message pattern in order: %s and %v take a value as text, %d an
// integer, %q a text quoted with escapes; %% is a percent sign.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return detail::formatList(fmt, {detail::FormatArg(args)...});
}

// Quotes a text with double quotes, escaping quotes, backslashes and control
// characters (the %q form of log lines).
std::string quote(std::string_view s);

// ---- logging ---------------------------------------------------------------

// Hands one line to the writer thread; the caller never waits on the terminal.
// The line gets the local date and time in front and a line feed at the end.
void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view fmt, const Args&... args) {
  detail::logFormatted(fmt, {detail::FormatArg(args)...});
}

// Writes the line synchronously (after the lines queued before it) and ends
// the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Blocks until every line handed over so far has been written (tests, exit).
void flushLog();

// Prefix "YYYY/MM/DD HH:MM:SS " in local time for the current second.
std::string logTimestamp();

// ---- paths -------------------------------------------------------------------

// Joins path elements and normalises the result: empty and "." elements drop
// out, ".." removes the previous element and never climbs above "/", repeated
// slashes collapse, and no trailing "/" remains (except for "/" itself).
std::string joinPath(std::initializer_list<std::string_view> elements);
std::string cleanPath(std::string_view path);

// ---- files -------------------------------------------------------------------

// Owns an open file descriptor and closes it; -1 holds nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The first `maxBytes` of a regular file. Nothing when it cannot be opened
// or read, or is no regular file (a directory, a FIFO, a device): it is
// opened without blocking, so no file can hold the calling thread.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Whether `path` is `dir` or lies below it, comparing texts; trailing slashes
// of `dir` do not count, and an empty `dir` holds nothing.
bool isWithin(std::string_view path, std::string_view dir);

// The path with every symbolic link resolved; nothing when it cannot be.
std::optional<std::string> realPathOf(const std::string& path);

// Replaces &, ', <, > and the double quote by their HTML entities.
std::string htmlEscape(std::string_view s);

// Lower-cases ASCII letters.
std::string toLower(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);

// ---- server configuration -------------------------------------------------

struct BindConfig {
  std::string NS1;
  std::string NS2;
  std::string ServerIP;
};

struct Config {
  BindConfig bindConfig;
  std::string TimeZone;
  std::string PhpMyAdminPath;
  std::string IpBlockerRetrieval;  // the text of the number
  std::string PhpSocketDir;
};

// Reads "serverconfig.json" from the configuration directory into the
// process-wide configuration (once, at start-up).
void loadConfig();
// The same from a given file; used by loadConfig and by tests.
void loadConfigFrom(const std::string& path, Config& into);
// The process-wide configuration; written only by loadConfig before any
// reader exists.
const Config& config();

namespace detail {
// Replaces the process-wide configuration; for tests, before any reader runs.
void setConfigForTests(const Config& replacement);
}  // namespace detail

// ---- copy-buffer pool ------------------------------------------------------

inline constexpr std::size_t kCopyBufferSize = 32768;

// Pool of 32 KiB buffers shared by every proxy; buffers are handed out whole
// and never cleared.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::byte[]>;
  Buffer get();
  void put(Buffer buffer);

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

BufferPool& syncBufferPool();

// ---- service manager ---------------------------------------------------------

// Sends a state ("READY=1", "STOPPING=1", "MAINPID=n") to the service manager
// that started the process (systemd's NOTIFY_SOCKET); nothing without one.
void notifyServiceManager(std::string_view state);
// Starts the same program file again as a child; only the listening sockets
// stay open in it (core/handover.hpp): the successor accepts from them, then
// retires this process. Returns once the program has been executed, or the
// reason it could not be.
Error startSuccessor();
// As the successor: closes the handed-over sockets no listener took and asks
// the running server to drain and exit (SIGTERM). True when it was asked.
bool retirePredecessor();

// ---- blocking work ---------------------------------------------------------

// The small pool on which slow calls (SQLite writes, bcrypt) run so that no
// event-loop thread waits on them.
boost::asio::thread_pool& blockingPool();

}  // namespace torvane
