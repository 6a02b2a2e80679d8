// FastCGI client: one request in the responder (or filter) role over one
// stream connection to a FastCGI application such as a PHP-FPM pool, and the
// turning of the application's CGI answer into an HTTP response.
//
// Use, per request:
//   auto [client, err] = co_await factory();          // a new connection
//   Request req = NewRequest(body, cancel);            // then fill req.Params
//   auto [pipe, err2] = client->Do(std::move(req));    // returns at once
//   Error failed = co_await pipe.WriteTo(sink, stderrText);
//   client->Close();
// The body goes out while the answer comes in; neither is held whole: the
// reading side hands the application's output over one record at a time and
// reads the next record only once the sink has taken the previous one.
//
// Executors: a connection is opened on the executor of the coroutine that
// awaits the ConnFactory, and every task of an exchange runs there. That
// executor must run one handler at a time (a strand, or an io_context run by
// a single thread), because the tasks share state without locks. The Client,
// the ResponsePipe (WriteTo, Close, its destruction), the ResponseSink and
// the BodySource are used on that executor only; only a CancelSignal may fire
// from another thread.
//
// Asio is compiled separately (BOOST_ASIO_SEPARATE_COMPILATION): a program
// that links this library must also link exactly one unit that includes
// <boost/asio/impl/src.hpp>. In this repository torvane_core is that unit.
//
// No exception leaves this library; failures are values (Error).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <set>
#include <utility>
#include <vector>

namespace fastcgi {

namespace asio = boost::asio;

// ---- failures ---------------------------------------------------------------

// What went wrong, where the caller has to tell cases apart.
enum class Failure {
  none,
  // The CGI header block was unusable; WriteTo has written status 500.
  badHeaders,
  // The script sent a Status outside 100-999; nothing was written to the
  // sink; the caller answers 502.
  badStatus,
  // The application's connection ended before the end-request record. When
  // the sink has had no writeHeader yet the caller answers 502, otherwise it
  // must abort the client's response (it is incomplete).
  truncated,
  // The request's CancelSignal fired before the answer was complete.
  canceled,
  // Writing the body to the sink failed ("wexel: copy error: ...").
  copy,
  // Anything else (refused requests, dial and I/O failures).
  other,
};

// A failure with its text; a default-constructed Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Failure kind = Failure::other)
      : message_(std::move(message)), kind_(kind == Failure::none ? Failure::other : kind) {}
  explicit operator bool() const { return kind_ != Failure::none; }
  Failure kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  Failure kind_ = Failure::none;
};

// ---- what the caller plugs in -----------------------------------------------

// The request body (the standard-input stream) or, in the filter role, the
// data stream.
class BodySource {
 public:
  struct ReadResult {
    std::size_t size = 0;  // bytes placed at the front of the buffer
    bool end = false;      // no bytes follow these
    Error error;           // the stream failed; `size` bytes are still sent
  };
  virtual ~BodySource() = default;
  // Reads up to `into.size()` bytes (never zero). A result of no bytes also
  // ends the stream. Awaited on the connection's executor; an exchange that
  // is canceled emits terminal cancellation into this operation.
  virtual asio::awaitable<ReadResult> read(std::span<char> into) = 0;
  // Called once when the request has been written (or writing failed).
  virtual void close() {}
};

// Where WriteTo puts the HTTP response; the server adapts its response
// writer to this. Names and values are passed as the script wrote them (name
// in canonical form); they may contain any byte but a line feed, so the
// writer must check them before they reach the wire.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Adds one value under a header name; a name already present gets a
  // further value, nothing is replaced.
  virtual void addHeader(std::string_view name, std::string_view value) = 0;
  // Fixes the status (100-999) and the head; called at most once, before
  // the first write.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes and completes when they have been taken: a slow
  // client slows the application's output down through this.
  virtual asio::awaitable<Error> write(std::string_view bytes) = 0;
  // Pushes out what write() may have held back. Called whenever the
  // application pauses (no further output, nor the end of the request, is
  // already buffered from it), so that what a script flushed reaches the
  // client while the script goes on; an answer that arrives whole is not
  // flushed before its end.
  virtual asio::awaitable<Error> flush() { co_return Error(); }
};

// The HTTP request's cancellation: the client went away or its time ran out.
class CancelSignal {
 public:
  using Subscription = std::shared_ptr<void>;
  virtual ~CancelSignal() = default;
  // Arranges for `callback` to run once when the request is canceled, at
  // once when it already is; it may run on any thread and must not call
  // back into the signal. Dropping the returned subscription withdraws the
  // callback: it is never called once the drop has returned.
  virtual Subscription subscribe(std::function<void()> callback) = 0;
};

// A CancelSignal raised by calling cancel(); thread-safe. Held in a
// shared_ptr (std::make_shared): its subscriptions refer to it weakly, so
// that one dropped after the flag is gone does nothing.
class CancelFlag final : public CancelSignal, public std::enable_shared_from_this<CancelFlag> {
 public:
  void cancel();
  Subscription subscribe(std::function<void()> callback) override;

 private:
  void withdraw(std::uint64_t id);

  std::mutex mutex_;
  bool canceled_ = false;
  std::uint64_t nextId_ = 0;
  // A request is subscribed to once as a rule: the first callback is kept
  // here, the others in the list.
  std::function<void()> first_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> others_;
};

// ---- requests and answers ---------------------------------------------------

inline constexpr std::uint16_t kRoleResponder = 1;
inline constexpr std::uint16_t kRoleFilter = 3;

struct Request {
  std::uint16_t Role = kRoleResponder;
  // The CGI parameters; they go out in the map's order.
  std::map<std::string, std::string> Params;
  // Further parameters already encoded as name-value pairs (AppendParam),
  // sent as they are after those of Params. A caller that builds many
  // parameters per request saves a string pair and a tree node for each.
  std::string EncodedParams;
  // The request body; none sends an empty standard-input stream.
  std::shared_ptr<BodySource> Stdin;
  // The data stream, filter role only.
  std::shared_ptr<BodySource> Data;
  // Cancellation of the HTTP request this one comes from; none never ends.
  std::shared_ptr<CancelSignal> Cancel;
  // Asks the application to keep the connection open for further requests.
  // A caller that closes the connection after this request clears it: the
  // application then closes its side as soon as it has answered, instead of
  // waiting on the connection for a request that never comes.
  bool KeepConnection = true;
};

// Appends one name-value pair: the two lengths, the name, the value.
void AppendParam(std::string& out, std::string_view name, std::string_view value);
// The bytes AppendParam appends for the pair: a length takes one byte up to
// 127, else four.
inline std::size_t ParamSize(std::string_view name, std::string_view value) {
  return (name.size() > 127 ? 4 : 1) + (value.size() > 127 ? 4 : 1) + name.size() + value.size();
}
// Writes a length as a pair carries it at `at`; gives the end of what it wrote.
inline char* PutParamSize(char* at, std::uint32_t size) {
  if (size <= 127) {
    *at = static_cast<char>(size);
    return at + 1;
  }
  size |= 1u << 31;
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<char>((size >> shift) & 0xff);
  return at;
}
// Writes those bytes at `at`, which has room for them, and gives their end:
// a block of many pairs is sized once and filled without a check per pair.
// Inline, so that a name known where it is called is copied by a few moves.
inline char* PutParam(char* at, std::string_view name, std::string_view value) {
  at = PutParamSize(at, static_cast<std::uint32_t>(name.size()));
  at = PutParamSize(at, static_cast<std::uint32_t>(value.size()));
  at = std::copy_n(name.data(), name.size(), at);
  return std::copy_n(value.data(), value.size(), at);
}

// A responder request with empty Params over the HTTP request's body and
// cancellation (either may be null). Its EncodedParams is empty, with the
// room of an earlier request's on the thread when there is one.
Request NewRequest(std::shared_ptr<BodySource> body, std::shared_ptr<CancelSignal> cancel);

// The application's standard error and the exchange's own failure texts.
inline constexpr std::size_t kMaxStderrBytes = 64 * 1024;
struct StderrText {
  std::string text;         // at most kMaxStderrBytes, the first ones
  std::size_t dropped = 0;  // bytes beyond the cap that were discarded
};

namespace detail {
class Exchange;
}

// The answer of one request in flight. Move-only; an empty pipe comes with
// a failed Do.
class ResponsePipe {
 public:
  ResponsePipe() = default;
  explicit ResponsePipe(std::shared_ptr<detail::Exchange> exchange);
  ResponsePipe(ResponsePipe&&) noexcept;
  ResponsePipe& operator=(ResponsePipe&&) noexcept;
  ~ResponsePipe();  // Close()

  explicit operator bool() const { return exchange_ != nullptr; }

  // Turns the standard output into the HTTP response on `response` and
  // collects the standard error into `errors`; completes when the exchange
  // has ended (the id released, the body no longer read), and returns the
  // first failure. After a failure the connection is closed so that the
  // exchange ends at once instead of waiting for the application.
  asio::awaitable<Error> WriteTo(ResponseSink& response, StderrText& errors);

  // Gives the answer up: the exchange's connection is closed and its tasks
  // end. WriteTo afterwards reports the failure.
  void Close();

 private:
  std::shared_ptr<detail::Exchange> exchange_;
};

// ---- clients and connections ------------------------------------------------

using Stream = asio::generic::stream_protocol::socket;

class Client {
 public:
  virtual ~Client() = default;
  // Starts `request` and returns at once; writing and reading go on in the
  // background until WriteTo has consumed the pipe. One request at a time.
  virtual std::pair<ResponsePipe, Error> Do(Request request) = 0;
  // Closes the connection; a later Do fails.
  virtual Error Close() = 0;
};

// Opens a new stream connection on the awaiting coroutine's executor.
using ConnFactory = std::function<asio::awaitable<std::pair<std::unique_ptr<Stream>, Error>>()>;
// Gives a new Client over a new connection.
using ClientFactory = std::function<asio::awaitable<std::pair<std::unique_ptr<Client>, Error>>()>;

// Every call dials `address` anew: network "unix" with a socket path, or
// "tcp" with "host:port". No dial time-out.
ConnFactory SimpleConnFactory(std::string network, std::string address);
// Every call takes a connection from `connFactory` (its failure is returned
// as it is) and gives a client with its own id pool over it.
ClientFactory SimpleClientFactory(ConnFactory connFactory);

// ---- protocol building blocks (used by the client; open to tests and fuzzing)

// Record types with the names used in messages.
enum recType : std::uint8_t {
  typeBeginRequest = 1,
  typeAbortRequest = 2,
  typeEndRequest = 3,
  typeParams = 4,
  typeStdin = 5,
  typeStdout = 6,
  typeStderr = 7,
  typeData = 8,
  typeGetValues = 9,
  typeGetValuesResult = 10,
};
// "FCGI_BEGIN_REQUEST" ... "FCGI_GET_VALUES_RESULT", else "FCGI_UNKNOWN_TYPE".
std::string_view recTypeName(std::uint8_t type);

inline constexpr std::size_t kHeaderLen = 8;
inline constexpr std::size_t kMaxContent = 65535;
inline constexpr std::size_t kMaxPadding = 255;

// Cuts a byte stream from the application into whole records, however the
// bytes arrive. A record whose version is not 1 ends the stream for good.
class RecordParser {
 public:
  struct Record {
    std::uint8_t Type = 0;
    std::uint16_t ID = 0;
    std::string_view content;  // valid until the next call of next()
  };
  enum class Status { record, needMore, badVersion };
  // Takes bytes from the front of `input` until one record is whole
  // (returns record) or `input` is used up (returns needMore).
  Status next(std::string_view& input, Record& out);
  // Whether the start of a record is held back, waiting for its rest.
  bool holdsPartialRecord() const { return !pending_.empty() && !pendingDone_; }

 private:
  std::string pending_;  // the start of a record that arrived in pieces
  bool pendingDone_ = false;
  bool bad_ = false;
};

// Reads the CGI header block at the head of the standard output, however
// the bytes arrive. A line ends at a line feed (a carriage return before it
// is dropped) and may hold 65,535 bytes before it; the block as a whole may
// hold 1 MiB.
class HeaderBlockParser {
 public:
  static constexpr std::size_t kMaxLine = 65535;
  static constexpr std::size_t kMaxBlock = 1024 * 1024;
  enum class Progress { needMore, complete, failed };

  // Takes bytes from the front of `input`; when the block is complete,
  // `input` is left holding the first body bytes.
  Progress feed(std::string_view& input);
  // The standard output ended cleanly.
  Progress finish();

  // Meaningful once complete.
  int status() const { return status_; }
  std::span<const std::pair<std::string, std::string>> headers() const { return {headers_.data(), count_}; }
  // Meaningful once failed: kind badHeaders (answer 500) or badStatus.
  const Error& error() const { return error_; }

  // Makes the parser ready for another block, keeping the room of its texts.
  void reset();
  // The room it holds, in bytes (a parser worth keeping holds little).
  std::size_t room() const;

 private:
  Progress takeLine(std::string_view line);
  Progress takeStatus(std::string_view value, std::string_view line);
  Progress completeBlock();
  Progress fail(std::string message, Failure kind = Failure::badHeaders);

  Progress progress_ = Progress::needMore;
  std::string line_;
  std::size_t blockBytes_ = 0;
  std::size_t lines_ = 0;
  int status_ = 0;
  // The first count_ are the block's; those after them are room kept from
  // an earlier block.
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t count_ = 0;
  Error error_;
};

// Request ids of one connection: 1, 2, ... 65,535, then 1 again, skipping
// ids in use. Thread-safe.
class idPool {
 public:
  // The next free id; 0 when all 65,535 are in use.
  std::uint16_t Alloc();
  void Release(std::uint16_t id);

 private:
  std::mutex Lock;
  std::uint16_t IDs = 1;
  // A pool serves one request as a rule: one id in use is held here, and
  // only the others go in the tree (0 when none is held here).
  std::uint16_t First = 0;
  std::set<std::uint16_t> Used;
};

}  // namespace fastcgi
