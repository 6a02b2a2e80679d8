// Private to the HTTP layer: HTTP/2 over nghttp2 without any I/O of its own.
// The connection hands it the bytes it reads and sends the bytes it takes
// out; the session turns every request stream into a Request and a
// ResponseWriter and runs the handler for it on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/connection.hpp"

struct nghttp2_session;

namespace torvane::http::detail {

class Http2Memory;
class Http2Stream;
class Http2StreamPool;
struct Http2HeadScratch;

// Shares a stream between the session's lists and its running handler. The
// last reference hands the stream back to its session, which keeps the
// stream's buffers for the next one.
class StreamRef {
 public:
  StreamRef() = default;
  explicit StreamRef(Http2Stream* stream);
  StreamRef(const StreamRef& other);
  StreamRef(StreamRef&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
  StreamRef& operator=(StreamRef other) noexcept {
    std::swap(stream_, other.stream_);
    return *this;
  }
  ~StreamRef();

  Http2Stream* get() const { return stream_; }
  Http2Stream* operator->() const { return stream_; }
  Http2Stream& operator*() const { return *stream_; }

 private:
  Http2Stream* stream_ = nullptr;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  using Clock = std::chrono::steady_clock;
  using Executor = boost::asio::any_io_executor;

  // A session that has queued its SETTINGS; nullptr, with the reason in
  // error, when nghttp2 cannot make one.
  static std::shared_ptr<Http2Session> create(Executor executor, std::shared_ptr<const ListenerShared> shared,
                                              std::string remote, std::string local, Error& error);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Called whenever frames may be waiting to go out.
  void onOutput(std::function<void()> listener) { outputListener_ = std::move(listener); }
  // Called when a deadline comes earlier than the one the caller may be waiting for.
  void onDeadline(std::function<void(Clock::time_point)> listener) { deadlineListener_ = std::move(listener); }

  // Hands bytes read from the client to the session; handlers of complete
  // request heads are started. A failure means the connection cannot go on:
  // what takeOutput still gives (a GOAWAY) is sent, then it closes.
  Error receive(std::span<const char> data);
  // Appends the frames that are ready to out, stopping once out holds at
  // least limit bytes.
  Error takeOutput(std::string& out, std::size_t limit);
  // Neither side will send anything more: the connection can close.
  bool finished() const;
  // Queues a GOAWAY with the error code; the session finishes once it is sent.
  void terminate(std::uint32_t errorCode);
  // Queues a GOAWAY that lets the streams already begun finish; the session
  // finishes once they have.
  void drain();
  // The transport is gone: every open stream is cancelled, nothing more is sent.
  void connectionLost();
  bool lost() const { return lost_; }

  // The earliest time at which enforceDeadlines has something to do.
  Clock::time_point nextDeadline() const;
  // Resets streams whose read or write time is up and ends a connection that
  // stayed idle too long.
  void enforceDeadlines(Clock::time_point now);

  // Used by the streams.
  nghttp2_session* native() { return session_; }
  const ListenerShared& listener() const { return *shared_; }
  const Executor& executor() const { return executor_; }
  void outputReady();
  void deadlineSet(Clock::time_point when);
  void bodyConsumed(std::int32_t streamId, std::size_t bytes);
  Http2HeadScratch& headScratch();
  // The last reference to the stream is gone.
  void recycle(Http2Stream* stream) noexcept;
  // The stream's handler has returned, or thrown (failure): ends its answer.
  void handlerReturned(Http2Stream& stream, std::exception_ptr failure) noexcept;
  // The "Date" value for the current second.
  std::string_view date();

 private:
  friend struct Http2Callbacks;

  Http2Session(Executor executor, std::shared_ptr<const ListenerShared> shared, std::string remote, std::string local);

  // A new stream, or nullptr when it was refused: the open streams and the
  // handlers of reset ones still running fill the stream limit.
  Http2Stream* beginStream(std::int32_t id);
  // The client reset a stream before its answer ended; one that does so far
  // more often than it lets answers end is told to calm down.
  void earlyResetByClient();
  void handlerEnded(Http2Stream& stream);
  void closeStream(Http2Stream& stream, std::uint32_t errorCode);
  void headersComplete(Http2Stream& stream, bool endStream);
  // Work that must not run inside an nghttp2 call: starting handlers,
  // firing cancellations, dropping closed streams.
  void afterSessionCall();
  // Runs the stream's handler (or answers its refusal) and ends its answer
  // once the handler returns.
  void startHandler(StreamRef stream);

  Executor executor_;
  std::shared_ptr<const ListenerShared> shared_;
  std::string remote_;
  std::string local_;
  std::unique_ptr<Http2Memory> memory_;  // outlives session_, which allocates from it
  std::unique_ptr<Http2StreamPool> pool_;  // outlives every StreamRef below
  nghttp2_session* session_ = nullptr;
  std::vector<StreamRef> streams_;  // open at the nghttp2 level
  std::vector<StreamRef> toStart_;
  std::vector<StreamRef> starting_;  // toStart_'s empty partner
  std::vector<StreamRef> toCancel_;
  std::vector<StreamRef> closed_;
  std::function<void()> outputListener_;
  std::function<void(Clock::time_point)> deadlineListener_;
  std::unique_ptr<Http2HeadScratch> headScratch_;
  std::string date_;
  std::string* output_ = nullptr;  // where takeOutput gathers frames, while it runs
  std::size_t outputLimit_ = 0;
  std::int64_t dateSecond_ = -1;
  Clock::time_point idleDeadline_;
  std::size_t runningAfterClose_ = 0;  // handlers of closed streams that have not returned
  std::uint64_t earlyResets_ = 0;      // streams reset or refused before their answer ended
  std::uint64_t answersEnded_ = 0;
  bool servedAny_ = false;
  bool lost_ = false;
  bool terminated_ = false;
};

// The nghttp2 callbacks, made once for the process; the error text when
// nghttp2 cannot provide them.
Error http2Available();

// Starts a coroutine of an HTTP/2 connection that nobody awaits. A failure
// escaping it is logged; it never reaches the event loop, which would
// rethrow it and stop.
void spawnLogged(const boost::asio::any_io_executor& executor, Task<void> task);

}  // namespace torvane::http::detail
