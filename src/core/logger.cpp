// The one logger: callers format their line, one writer thread writes
// batches to standard error so that no request waits on the terminal.
#include "core/core.hpp"
#include "core/log_parts.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

namespace torvane {
namespace {

// Text waiting for the writer is capped, so that a standard error that does
// not drain (a stuck journal reader) cannot make the queue grow without bound.
// Lines past the cap are counted and the count is told in front of the next
// line that fits.
constexpr std::size_t kMaxPendingBytes = 4u << 20;
// Woken by a line, the writer lets more gather this long before it writes,
// or until this much text waits, whichever comes first: under load that is
// one write and one wake-up per many requests, and a line waits no longer
// than this to reach standard error. A flush cuts the wait short.
constexpr auto kGatherTime = std::chrono::milliseconds(10);
constexpr std::size_t kBatchBytes = 64 * 1024;

// The current second as "YYYY/MM/DD HH:MM:SS " in local time, formatted once
// a second per thread: localtime_r takes a process-wide lock.
std::string_view timestampNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    length = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  return std::string_view(cached, length);
}

class LogWriter {
 public:
  LogWriter() : thread_([this] { run(); }) {}

  // Appends the stamped line to the text waiting for the writer, whose
  // buffer is reused from batch to batch: handing a line over allocates
  // nothing once the buffers have grown to the load. Wakes the writer only
  // when it sleeps; while it is writing, lines simply join the next batch,
  // so a busy server pays no wake-up per line. A line that `mustKeep` (the
  // fatal one) is queued past the cap.
  void push(std::string_view message, bool mustKeep = false) { push({message}, mustKeep); }

  // The same for a line made of the parts joined.
  void push(std::initializer_list<std::string_view> parts, bool mustKeep = false) {
    std::string_view stamp = timestampNow();
    std::size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    bool sleeping;
    {
      std::lock_guard lock(mutex_);
      if (!mustKeep && pending_.size() + stamp.size() + length + 1 > kMaxPendingBytes) {
        ++dropped_;
        return;
      }
      if (dropped_ > 0) {
        std::string notice = format("[LOG] %d lines were dropped: standard error did not keep up", dropped_);
        append(stamp, {std::string_view(notice)});
        dropped_ = 0;
      }
      append(stamp, parts);
      sleeping = writerSleeping_ || (gathering_ && pending_.size() >= kBatchBytes);
      writerSleeping_ = false;
      if (pending_.size() >= kBatchBytes) gathering_ = false;  // one wake-up for a full batch
    }
    if (sleeping) wake_.notify_one();
  }

  // Waits for every line queued so far, cutting the writer's gathering short.
  void waitWritten() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = queued_;
    if (written_ >= target) return;
    flushWanted_ = true;
    wake_.notify_one();
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  // Under the lock.
  void append(std::string_view stamp, std::initializer_list<std::string_view> parts) {
    pending_.append(stamp);
    for (std::string_view part : parts) pending_.append(part);
    pending_.push_back('\n');
    ++queued_;
  }

  [[noreturn]] void run() {
    std::string batch;
    for (;;) {
      std::uint64_t lines;
      {
        std::unique_lock lock(mutex_);
        while (pending_.empty()) {
          writerSleeping_ = true;
          wake_.wait(lock);
        }
        writerSleeping_ = false;
        // The first line woke the writer; those that follow it within the
        // gathering time go out in the same write.
        gathering_ = true;
        wake_.wait_for(lock, kGatherTime, [&] { return pending_.size() >= kBatchBytes || flushWanted_; });
        gathering_ = false;
        flushWanted_ = false;
        batch.swap(pending_);  // the emptied buffer of the last batch takes the next lines
        lines = queued_;
      }
      writeAll(batch);
      batch.clear();
      {
        std::lock_guard lock(mutex_);
        written_ = lines;
      }
      done_.notify_all();
    }
  }

  static void writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
      if (n <= 0) return;  // nowhere to write to: the lines are lost, the server goes on
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::string pending_;        // whole lines waiting for the writer
  std::uint64_t dropped_ = 0;  // lines refused since the last one queued
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool writerSleeping_ = false;  // waits for a first line, to be woken by it
  bool gathering_ = false;       // lets lines gather, to be woken by a full batch
  bool flushWanted_ = false;     // someone waits for the lines queued so far
  std::thread thread_;
};

LogWriter& writer() {
  // Never destroyed: the writer thread lives as long as the process.
  static LogWriter* instance = new LogWriter();
  return *instance;
}

}  // namespace

std::string logTimestamp() { return std::string(timestampNow()); }

void logLine(std::string_view message) { writer().push(message); }

void logJoined(std::initializer_list<std::string_view> parts) { writer().push(parts); }

namespace detail {

// The writer copies the line, so one buffer per thread serves every line
// formatted there; a rare long line does not keep its room.
void logFormatted(std::string_view fmt, std::initializer_list<FormatArg> args) {
  constexpr std::size_t kKeptRoom = 4096;
  thread_local std::string line;
  line.clear();
  appendFormatted(line, fmt, args);
  writer().push(line);
  if (line.capacity() > kKeptRoom) std::string().swap(line);
}

}  // namespace detail

void flushLog() { writer().waitWritten(); }

void logFatal(std::string_view message) {
  writer().push(message, /*mustKeep=*/true);
  flushLog();
  std::_Exit(1);
}

}  // namespace torvane
