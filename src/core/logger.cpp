// The one logger: callers format their line, one writer thread writes
// batches to standard error so that no request waits on the terminal.
#include "core/core.hpp"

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

class LogWriter {
 public:
  LogWriter() : thread_([this] { run(); }) {}

  // Wakes the writer only when it sleeps; while it is writing, lines simply
  // join the next batch, so a busy server pays no wake-up per line.
  // A line that `mustKeep` (the fatal one) is queued past the cap.
  void push(std::string line, bool mustKeep = false) {
    bool sleeping;
    {
      std::lock_guard lock(mutex_);
      if (!mustKeep && pendingBytes_ + line.size() > kMaxPendingBytes) {
        ++dropped_;
        return;
      }
      if (dropped_ > 0) {
        queue(logTimestamp() + format("[LOG] %d lines were dropped: standard error did not keep up", dropped_) + "\n");
        dropped_ = 0;
      }
      queue(std::move(line));
      sleeping = writerSleeping_;
      writerSleeping_ = false;
    }
    if (sleeping) wake_.notify_one();
  }

  void waitWritten() {
    std::unique_lock lock(mutex_);
    std::uint64_t target = queued_;
    done_.wait(lock, [&] { return written_ >= target; });
  }

 private:
  // Under the lock.
  void queue(std::string line) {
    pendingBytes_ += line.size();
    pending_.push_back(std::move(line));
    ++queued_;
  }

  [[noreturn]] void run() {
    std::vector<std::string> batch;
    std::string buffer;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        while (pending_.empty()) {
          writerSleeping_ = true;
          wake_.wait(lock);
        }
        writerSleeping_ = false;
        batch.swap(pending_);
        pendingBytes_ = 0;
      }
      buffer.clear();
      for (auto& line : batch) buffer += line;
      writeAll(buffer);
      {
        std::lock_guard lock(mutex_);
        written_ += batch.size();
      }
      batch.clear();
      done_.notify_all();
      // Let lines gather for a moment: one write and at most one wake-up per
      // millisecond instead of one per line under load.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  std::vector<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::uint64_t dropped_ = 0;  // lines refused since the last one queued
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool writerSleeping_ = false;
  std::thread thread_;
};

LogWriter& writer() {
  // Never destroyed: the writer thread lives as long as the process.
  static LogWriter* instance = new LogWriter();
  return *instance;
}

std::string stampedLine(std::string_view message) {
  std::string line = logTimestamp();
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string logTimestamp() {
  // localtime_r takes a process-wide lock; one formatting per second and thread.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  return cached;
}

void logLine(std::string_view message) { writer().push(stampedLine(message)); }

void flushLog() { writer().waitWritten(); }

void logFatal(std::string_view message) {
  writer().push(stampedLine(message), /*mustKeep=*/true);
  flushLog();
  std::_Exit(1);
}

}  // namespace torvane
