// The client, the request and the response pipe.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include "fastcgi/detail/fcgi.hpp"

namespace fastcgi {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The objects made for every request (the connection, the exchange, a
// cancellation's subscription) take their memory from the blocks Asio keeps
// on the thread for its handlers and gives it back there, so that a steady
// run of requests costs the heap nothing for them. Off the event loops, and
// for large blocks, it is plain new and delete.
template <class T>
using Recycled = asio::recycling_allocator<T>;
// The begin record's flag that keeps the connection open after the request.
constexpr std::uint8_t kFlagKeepConnection = 1;

// Double-quoted with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// First letter and every letter after a "-" upper case, the rest lower case.
void assignCanonicalName(std::string& out, std::string_view name) {
  out.assign(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

// A decimal integer with an optional sign, nothing else.
std::optional<int> parseInteger(std::string_view s) {
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// An unsigned decimal number of 32 bits; the failure's text otherwise.
std::optional<std::string> checkUint32(std::string_view s) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return "parsing " + quote(s) + ": value out of range";
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return "parsing " + quote(s) + ": invalid syntax";
  return std::nullopt;
}

}  // namespace

namespace {

// Parameter texts of exchanges that ended, kept on the thread with their
// room for its next requests: a request's parameters are written anew each
// time, and a usual block takes a few KiB.
constexpr std::size_t kSpareParamTexts = 16;
constexpr std::size_t kSpareParamRoom = 16 * 1024;

std::vector<std::string>& spareParamTexts() {
  thread_local std::vector<std::string> spares;
  return spares;
}

std::string takeParamText() {
  std::vector<std::string>& spares = spareParamTexts();
  if (spares.empty()) return std::string();
  std::string text = std::move(spares.back());
  spares.pop_back();
  return text;
}

void giveParamText(std::string&& text) {
  std::vector<std::string>& spares = spareParamTexts();
  if (spares.size() >= kSpareParamTexts || text.capacity() > kSpareParamRoom || text.capacity() == 0) return;
  text.clear();
  spares.push_back(std::move(text));
}

}  // namespace

Request NewRequest(std::shared_ptr<BodySource> body, std::shared_ptr<CancelSignal> cancel) {
  Request r;
  r.EncodedParams = takeParamText();
  r.Role = kRoleResponder;
  r.Stdin = std::move(body);
  r.Cancel = std::move(cancel);
  return r;
}

// ---- request ids --------------------------------------------------------------

std::uint16_t idPool::Alloc() {
  std::lock_guard lock(Lock);
  // Scans each id once: a full pool gives 0 rather than waiting for a
  // Release that would have to come from the very executor that waits.
  for (std::uint32_t tried = 0; tried < 65535; ++tried) {
    std::uint16_t candidate = IDs;
    if (IDs == 65535) IDs = 0;
    ++IDs;
    if (candidate == First || Used.contains(candidate)) continue;
    if (First == 0) {
      First = candidate;
    } else {
      Used.insert(candidate);
    }
    return candidate;
  }
  return 0;
}

void idPool::Release(std::uint16_t id) {
  std::lock_guard lock(Lock);
  if (id == First) {
    First = 0;
  } else {
    Used.erase(id);
  }
}

// ---- cancellation ---------------------------------------------------------------

void CancelFlag::cancel() {
  std::lock_guard lock(mutex_);
  if (canceled_) return;
  canceled_ = true;
  // Called under the lock so that a subscription dropped on another thread
  // never sees its callback run after the drop.
  if (first_) first_();
  for (auto& [id, callback] : others_) callback();
  first_ = nullptr;
  others_.clear();
}

CancelSignal::Subscription CancelFlag::subscribe(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (canceled_) {
    callback();
    return nullptr;
  }
  std::uint64_t id = nextId_++;
  if (id == 0) {
    first_ = std::move(callback);
  } else {
    others_.emplace_back(id, std::move(callback));
  }
  return Subscription(
      this, [weak = weak_from_this(), id](void*) {
        if (auto flag = weak.lock()) flag->withdraw(id);
      },
      Recycled<char>());
}

void CancelFlag::withdraw(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (id == 0) {
    first_ = nullptr;
  } else {
    std::erase_if(others_, [id](const auto& entry) { return entry.first == id; });
  }
}

// ---- the header block ---------------------------------------------------------

HeaderBlockParser::Progress HeaderBlockParser::fail(std::string message, Failure kind) {
  error_ = Error(std::move(message), kind);
  return progress_ = Progress::failed;
}

HeaderBlockParser::Progress HeaderBlockParser::feed(std::string_view& input) {
  while (progress_ == Progress::needMore && !input.empty()) {
    std::size_t lf = input.find('\n');
    std::size_t take = lf == std::string_view::npos ? input.size() : lf;
    if (line_.size() + take > kMaxLine) return fail("wexel: long header line from subprocess");
    if (lf == std::string_view::npos) {
      line_.append(input);
      input.remove_prefix(take);
      break;
    }
    // A line that arrived whole is read where it lies; only the start of a
    // line cut by the end of a record is kept for its rest.
    std::string_view line = input.substr(0, take);
    if (!line_.empty()) line = line_.append(line);
    input.remove_prefix(take + 1);
    blockBytes_ += line.size() + 1;
    if (blockBytes_ > kMaxBlock) return fail("wexel: header block larger than 1 MiB");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    takeLine(line);
    line_.clear();
  }
  return progress_;
}

HeaderBlockParser::Progress HeaderBlockParser::finish() {
  if (progress_ != Progress::needMore) return progress_;
  // A last line without a line feed still counts, as a line.
  if (!line_.empty() && takeLine(line_) != Progress::needMore) return progress_;
  return fail("wexel: no headers");
}

HeaderBlockParser::Progress HeaderBlockParser::takeLine(std::string_view line) {
  if (line.empty()) {
    if (lines_ == 0) return fail("wexel: no headers");
    return completeBlock();
  }
  ++lines_;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("wexel: bogus header line: " + std::string(line));
  std::string_view name = trimSpace(line.substr(0, colon));
  std::string_view value = trimSpace(line.substr(colon + 1));
  if (name == "Status") return takeStatus(value, line);
  if (count_ == headers_.size()) {
    if (headers_.empty()) headers_.reserve(8);  // one block for a usual header set
    headers_.emplace_back();
  }
  auto& [kept, keptValue] = headers_[count_++];
  assignCanonicalName(kept, name);
  keptValue.assign(value);
  return progress_;
}

HeaderBlockParser::Progress HeaderBlockParser::takeStatus(std::string_view value, std::string_view line) {
  if (value.size() < 3) return fail("wexel: bogus status (short): " + quote(value));
  std::optional<int> code = parseInteger(value.substr(0, 3));
  if (!code) return fail("wexel: bogus status: " + quote(value) + "\nline was " + quote(line));
  // "099" or "-12" parse, but no HTTP response can carry them.
  if (*code < 100 || *code > 999) return fail("wexel: bogus status (out of range): " + quote(value), Failure::badStatus);
  status_ = *code;
  return progress_;
}

HeaderBlockParser::Progress HeaderBlockParser::completeBlock() {
  auto firstValue = [this](std::string_view name) -> std::string_view {
    for (const auto& [n, v] : headers())
      if (n == name) return v;
    return {};
  };
  if (status_ == 0) {
    if (!firstValue("Location").empty()) {
      status_ = 302;
    } else if (firstValue("Content-Type").empty()) {
      return fail("wexel: missing required Content-Type in headers");
    } else {
      status_ = 200;
    }
  }
  return progress_ = Progress::complete;
}

void HeaderBlockParser::reset() {
  progress_ = Progress::needMore;
  line_.clear();
  blockBytes_ = 0;
  lines_ = 0;
  status_ = 0;
  count_ = 0;
  error_ = Error();
}

std::size_t HeaderBlockParser::room() const {
  std::size_t bytes = line_.capacity() + headers_.capacity() * sizeof(headers_[0]);
  for (const auto& [name, value] : headers_) bytes += name.capacity() + value.capacity();
  return bytes;
}

// ---- one exchange ---------------------------------------------------------------

namespace detail {

namespace {

// Writes the request: begin record, parameters, standard input and, in the
// filter role, the data stream.
asio::awaitable<Error> writeStream(conn& c, recType type, std::uint16_t id, BodySource* source) {
  bufWriter w = newWriter(c, type, id);
  while (source) {
    auto [room, roomError] = co_await w.room();
    if (roomError) co_return roomError;
    BodySource::ReadResult r = co_await source->read(room);
    w.commit(std::min(r.size, room.size()));
    if (r.error) {
      co_await w.Close();
      co_return r.error;
    }
    if (r.end || r.size == 0) break;
  }
  co_return co_await w.Close();
}

// The begin record's content: role and flags.
std::array<char, 8> beginBody(const Request& r) {
  return {static_cast<char>(r.Role >> 8), static_cast<char>(r.Role & 0xff),
          static_cast<char>(r.KeepConnection ? kFlagKeepConnection : 0)};
}

// The records around a parameter stream that fits one record: the begin
// record and, when there are parameters, their record's header before them;
// their padding, the end of the stream and, without a body, the empty
// standard input after them.
struct ShortRequestFrame {
  char head[3 * kHeaderLen];
  std::size_t headSize = 2 * kHeaderLen;
  char tail[7 + 2 * kHeaderLen] = {};
  std::size_t tailSize = 0;
};

ShortRequestFrame frameShortRequest(std::uint16_t id, const Request& r, std::size_t paramsSize) {
  ShortRequestFrame f;
  char header[kHeaderLen];
  encodeHeader(header, typeBeginRequest, id, 8, 0);
  std::memcpy(f.head, header, kHeaderLen);
  std::memcpy(f.head + kHeaderLen, beginBody(r).data(), 8);
  std::uint8_t padding = paddingFor(paramsSize);
  if (paramsSize > 0) {
    encodeHeader(header, typeParams, id, static_cast<std::uint16_t>(paramsSize), padding);
    std::memcpy(f.head + f.headSize, header, kHeaderLen);
    f.headSize += kHeaderLen;
  }
  f.tailSize = padding;
  for (recType type : {typeParams, typeStdin}) {
    if (type == typeStdin && r.Stdin) break;
    encodeHeader(header, type, id, 0, 0);
    std::memcpy(f.tail + f.tailSize, header, kHeaderLen);
    f.tailSize += kHeaderLen;
  }
  return f;
}

asio::awaitable<Error> writeRequest(conn& c, std::uint16_t id, const Request& r) {
  // The begin record, the parameter stream and, without a body, the empty
  // standard input leave in one write: one system call, and the application
  // wakes once for the whole request.
  std::string pairs;
  encodePairs(pairs, r.Params);
  std::string_view allPairs = r.EncodedParams;
  if (!pairs.empty()) allPairs = pairs.append(r.EncodedParams);
  if (allPairs.size() <= kMaxContent) {
    // The usual case: the parameters go out from where they lie.
    ShortRequestFrame f = frameShortRequest(id, r, allPairs.size());
    if (Error e = co_await c.writeRecords(std::string_view(f.head, f.headSize), allPairs,
                                          std::string_view(f.tail, f.tailSize)))
      co_return e;
  } else {
    std::array<char, 8> begin = beginBody(r);
    std::string head;
    head.reserve(3 * kHeaderLen + 8 + allPairs.size() + 8 + kHeaderLen);
    appendRecord(head, typeBeginRequest, id, std::string_view(begin.data(), begin.size()));
    appendStream(head, typeParams, id, allPairs);
    if (!r.Stdin) appendStream(head, typeStdin, id, {});
    if (Error e = co_await c.writeRecords(head)) co_return e;
  }
  if (r.Stdin) {
    if (Error e = co_await writeStream(c, typeStdin, id, r.Stdin.get())) co_return e;
  }
  if (r.Role == kRoleFilter) {
    if (Error e = co_await writeStream(c, typeData, id, r.Data.get())) co_return e;
  }
  co_return Error();
}

}  // namespace

// One record's worth of standard output, a view into the connection's read
// buffer that stays valid until the next nextStdout.
struct OutputPiece {
  std::string_view bytes;
  // More output, or the end of the request, is already at hand: no need to
  // flush what was written so far.
  bool moreBuffered = false;
};

// How the standard output ended, as WriteTo sees it.
enum class StreamEnd { open, complete, truncated, canceled, abandoned, failed };

// The tasks of one request and what they share. All of it runs on the
// connection's executor. The reading is done by the consumer of the
// standard output, record by record as it asks for the next piece, so a
// piece is handed over without a copy and without a task of its own. A
// request with a body has a writer task beside it, so that the answer may
// arrive while the body is still going out; a request without one is
// written by the consumer's first read. When both sides have ended the id
// is released.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<conn> c, std::shared_ptr<idPool> ids, std::uint16_t id, Request request)
      : conn_(std::move(c)),
        ids_(std::move(ids)),
        id_(id),
        request_(std::move(request)),
        executor_(conn_->executor()) {}
  ~Exchange() { giveParamText(std::move(request_.EncodedParams)); }

  void start();

  // The next piece of the standard output; none once it has ended.
  asio::awaitable<std::optional<OutputPiece>> nextStdout();
  // The same without a coroutine when the records already read settle it:
  // true with `piece` set as nextStdout would give it; false when the
  // connection must be read (or the request written) first.
  bool nextStdoutAtOnce(std::optional<OutputPiece>& piece);
  StreamEnd end() const { return end_; }
  // What ended the exchange when one of its tasks failed (StreamEnd::failed).
  const std::string& failure() const { return failure_; }
  // The consumer gives up: close the connection so that both tasks end now.
  void abandon();
  asio::awaitable<void> finished();
  void takeStderr(StderrText& into);

 private:
  asio::awaitable<void> runWriter();
  asio::awaitable<void> writeAndReport();
  // Takes the records already read up to the next piece of standard output,
  // handling standard error and the end of the request on the way; none
  // when more must be read or the output has ended (then outputEnded_).
  std::optional<OutputPiece> takeStdout();
  void endReading();
  void cancel();
  void fail(std::exception_ptr thrown);
  void stop();
  void report(std::string_view text);
  void taskEnded();

  std::shared_ptr<conn> conn_;
  std::shared_ptr<idPool> ids_;
  std::uint16_t id_;
  Request request_;
  asio::any_io_executor executor_;
  // Closed when the exchange has ended. Made only for a wait on an exchange
  // still running: most have ended by the time they are waited for, and a
  // channel costs two blocks.
  std::unique_ptr<asio::experimental::channel<void(boost::system::error_code)>> done_;
  asio::cancellation_signal writerCancel_;
  CancelSignal::Subscription cancelSubscription_;
  StderrText stderr_;
  StreamEnd end_ = StreamEnd::open;
  std::string failure_;
  int running_ = 0;
  bool readerRunning_ = false;
  bool writerRunning_ = false;
  // The request is written by the first nextStdout (it has no body).
  bool writeOnFirstRead_ = false;
  // The consumer is inside nextStdout: the reading ends there.
  bool pulling_ = false;
  // The end of the request, or a record of another version, was read.
  bool outputEnded_ = false;
  // Set once the exchange closed its own connection: the failures that
  // follow are consequences, not news.
  bool stopping_ = false;
  bool finished_ = false;
};

void Exchange::start() {
  auto self = shared_from_this();
  running_ = 1;
  readerRunning_ = true;
  if (request_.Stdin || request_.Role == kRoleFilter) {
    ++running_;
    writerRunning_ = true;
    asio::co_spawn(executor_, runWriter(),
                   asio::bind_cancellation_slot(writerCancel_.slot(), [self](std::exception_ptr thrown) {
                     self->writerRunning_ = false;
                     if (thrown) self->fail(thrown);
                     self->taskEnded();
                   }));
  } else {
    writeOnFirstRead_ = true;
  }
  if (request_.Cancel) {
    // The callback may run on any thread. It never runs once the
    // subscription is dropped, which happens before the exchange's other
    // members go, so `this` and the executor (fixed at construction) are
    // there while it runs; the exchange itself is reached on its executor.
    cancelSubscription_ = request_.Cancel->subscribe([this] {
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto x = weak.lock()) x->cancel();
      });
    });
  }
}

asio::awaitable<void> Exchange::runWriter() {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await writeAndReport();
}

asio::awaitable<void> Exchange::writeAndReport() {
  Error failed;
  std::exception_ptr thrown;
  try {
    failed = co_await writeRequest(*conn_, id_, request_);
    if (failed && !stopping_) co_await conn_->writeAbortRequest(id_);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (request_.Stdin) request_.Stdin->close();
  if (request_.Data) request_.Data->close();
  if (thrown) {
    fail(thrown);
  } else if (failed && !stopping_) {
    report(failed.message());
  }
}

asio::awaitable<std::optional<OutputPiece>> Exchange::nextStdout() {
  pulling_ = true;
  std::optional<OutputPiece> piece;
  try {
    if (writeOnFirstRead_) {
      writeOnFirstRead_ = false;
      if (!stopping_) co_await writeAndReport();
    }
    // Records already read are taken without waiting; the connection is
    // read only when none is left.
    while (readerRunning_ && !stopping_ && !outputEnded_) {
      if ((piece = takeStdout()) || outputEnded_) break;
      if (!co_await conn_->readMore()) break;
    }
  } catch (...) {
    piece.reset();
    fail(std::current_exception());
  }
  pulling_ = false;
  if (!piece) endReading();
  co_return piece;
}

bool Exchange::nextStdoutAtOnce(std::optional<OutputPiece>& piece) {
  if (writeOnFirstRead_) return false;
  piece.reset();
  if (readerRunning_ && !stopping_ && !outputEnded_) {
    try {
      piece = takeStdout();
    } catch (...) {
      fail(std::current_exception());
    }
    if (!piece && !outputEnded_ && !stopping_) return false;  // more must be read
  }
  if (!piece) endReading();
  return true;
}

std::optional<OutputPiece> Exchange::takeStdout() {
  RecordParser::Record record;
  for (;;) {
    switch (conn_->nextRecord(record)) {
      case conn::Next::needMore: return std::nullopt;
      case conn::Next::ended: outputEnded_ = true; return std::nullopt;
      case conn::Next::record: break;
    }
    switch (record.Type) {
      case typeStdout:
        if (!record.content.empty()) return OutputPiece{record.content, conn_->outputBuffered()};
        break;
      case typeStderr: report(record.content); break;
      case typeEndRequest:
        if (end_ == StreamEnd::open) end_ = StreamEnd::complete;
        outputEnded_ = true;
        return std::nullopt;
      default:
        report("unexpected type " + std::string(recTypeName(record.Type)) + " in readLoop");
    }
  }
}

void Exchange::endReading() {
  if (!readerRunning_) return;
  readerRunning_ = false;
  if (end_ == StreamEnd::open) end_ = StreamEnd::truncated;
  taskEnded();
}

void Exchange::cancel() {
  if (finished_ || stopping_) return;
  if (readerRunning_) report("wexel: timeout or canceled");
  if (end_ == StreamEnd::open) end_ = StreamEnd::canceled;
  stop();
}

// A task threw: the request stream may have stopped inside a record and the
// answer can no longer be trusted, so the exchange fails and its connection
// closes rather than serving what came so far as a whole answer.
void Exchange::fail(std::exception_ptr thrown) {
  if (finished_) return;
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (end_ == StreamEnd::open) {
    end_ = StreamEnd::failed;
    failure_ = "wexel: request failed: " + what;
    report(failure_);
  }
  if (!stopping_) stop();
}

void Exchange::abandon() {
  if (finished_ || stopping_) return;
  if (end_ == StreamEnd::open) end_ = StreamEnd::abandoned;
  stop();
}

void Exchange::stop() {
  stopping_ = true;
  conn_->close();
  if (writerRunning_) writerCancel_.emit(asio::cancellation_type::terminal);
  // A consumer inside nextStdout sees its read fail and ends the reading
  // there; otherwise the reading ends now.
  if (!pulling_) endReading();
}

void Exchange::report(std::string_view text) {
  std::size_t room = kMaxStderrBytes - stderr_.text.size();
  std::size_t kept = std::min(room, text.size());
  stderr_.text.append(text.substr(0, kept));
  stderr_.dropped += text.size() - kept;
}

void Exchange::taskEnded() {
  if (--running_ > 0) return;
  finished_ = true;
  ids_->Release(id_);
  cancelSubscription_.reset();
  if (done_) done_->close();
}

asio::awaitable<void> Exchange::finished() {
  if (finished_) co_return;
  if (!done_) done_ = std::make_unique<asio::experimental::channel<void(boost::system::error_code)>>(executor_, 0);
  co_await done_->async_receive(nothrow);
}

void Exchange::takeStderr(StderrText& into) {
  into.text += stderr_.text;
  into.dropped += stderr_.dropped;
  stderr_ = {};
}

}  // namespace detail

// ---- the response pipe ----------------------------------------------------------

namespace {

Error streamEndFailure(const detail::Exchange& x) {
  switch (x.end()) {
    case detail::StreamEnd::failed: return Error(x.failure());
    case detail::StreamEnd::canceled: return Error("wexel: timeout or canceled", Failure::canceled);
    case detail::StreamEnd::abandoned: return Error("io: read/write on closed pipe");
    default: return Error("wexel: connection to the application ended before the end of the request", Failure::truncated);
  }
}

// Copies the standard output to the body as it arrives, starting with
// `piece`, which holds the body bytes that came with the header block, and
// flushes whenever the application has paused after a piece. A piece
// already read, or the end, is taken without a coroutine: a short answer
// usually comes with its end in one read.
asio::awaitable<Error> copyBody(detail::Exchange& x, ResponseSink& response, std::optional<detail::OutputPiece> piece) {
  while (piece) {
    Error failed;
    try {
      if (!piece->bytes.empty()) failed = co_await response.write(piece->bytes);
      if (!failed && !piece->moreBuffered) failed = co_await response.flush();
    } catch (const std::exception& e) {
      failed = Error(e.what());
    }
    if (failed) co_return Error("wexel: copy error: " + failed.message(), Failure::copy);
    if (!x.nextStdoutAtOnce(piece)) piece = co_await x.nextStdout();
  }
  if (x.end() != detail::StreamEnd::complete) co_return streamEndFailure(x);
  co_return Error();
}

// A header parser from those kept on the thread, given back with the room
// of its texts when the answer has been written: every answer has a header
// block, whose values would otherwise take new memory each time. The kept
// parsers are handed out by pointer, so that taking and giving one back
// moves no texts.
class SpareHeaderParser {
 public:
  SpareHeaderParser() {
    if (spares().empty()) {
      held_ = std::make_unique<HeaderBlockParser>();
    } else {
      held_ = std::move(spares().back());
      spares().pop_back();
    }
  }
  ~SpareHeaderParser() {
    if (spares().size() >= kKept || held_->room() > kKeptRoom) return;
    held_->reset();
    spares().push_back(std::move(held_));
  }
  SpareHeaderParser(const SpareHeaderParser&) = delete;
  SpareHeaderParser& operator=(const SpareHeaderParser&) = delete;

  HeaderBlockParser& parser() { return *held_; }

 private:
  static constexpr std::size_t kKept = 16;
  static constexpr std::size_t kKeptRoom = 4096;
  static std::vector<std::unique_ptr<HeaderBlockParser>>& spares() {
    thread_local std::vector<std::unique_ptr<HeaderBlockParser>> list;
    return list;
  }

  std::unique_ptr<HeaderBlockParser> held_;
};

// Reads the header block, hands status and headers to `response`, then
// copies the rest of the standard output as the body.
asio::awaitable<Error> writeResponse(detail::Exchange& x, ResponseSink& response) {
  SpareHeaderParser spare;
  HeaderBlockParser& block = spare.parser();
  std::optional<detail::OutputPiece> piece;
  std::string_view rest;
  for (;;) {
    piece = co_await x.nextStdout();
    if (!piece) {
      if (x.end() != detail::StreamEnd::complete) co_return streamEndFailure(x);
      block.finish();
      break;
    }
    rest = piece->bytes;
    if (block.feed(rest) != HeaderBlockParser::Progress::needMore) break;
  }
  if (block.error()) {
    if (block.error().kind() == Failure::badHeaders) response.writeHeader(500);
    co_return block.error();
  }
  for (const auto& [name, value] : block.headers()) response.addHeader(name, value);
  response.writeHeader(block.status());
  if (piece) piece->bytes = rest;
  co_return co_await copyBody(x, response, std::move(piece));
}

}  // namespace

ResponsePipe::ResponsePipe(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
ResponsePipe::ResponsePipe(ResponsePipe&&) noexcept = default;

ResponsePipe& ResponsePipe::operator=(ResponsePipe&& other) noexcept {
  if (this != &other) {
    Close();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

ResponsePipe::~ResponsePipe() { Close(); }

void ResponsePipe::Close() {
  if (exchange_) exchange_->abandon();
}

asio::awaitable<Error> ResponsePipe::WriteTo(ResponseSink& response, StderrText& errors) {
  if (!exchange_) co_return Error("no response to write");
  std::shared_ptr<detail::Exchange> x = exchange_;
  Error failed;
  try {
    failed = co_await writeResponse(*x, response);
  } catch (const std::exception& e) {
    failed = Error(e.what());
  }
  if (failed) x->abandon();
  try {
    co_await x->finished();
  } catch (const std::exception&) {
    // The caller's own cancellation: the tasks end by themselves and keep
    // what they use alive; only the standard error may come out short.
  }
  x->takeStderr(errors);
  co_return failed;
}

// ---- the client -------------------------------------------------------------------

namespace {

// Checks the filter role's extra demands; the failure's text otherwise.
std::optional<std::string> checkFilterRequest(const Request& r) {
  if (!r.Data) return "filter request requires a data stream";
  for (std::string_view name : {"FCGI_DATA_LAST_MOD", "FCGI_DATA_LENGTH"}) {
    auto it = r.Params.find(std::string(name));
    if (it == r.Params.end()) return "filter request requires param " + std::string(name);
    if (auto bad = checkUint32(it->second)) return "invalid parsing " + std::string(name) + " (" + *bad + ")";
  }
  return std::nullopt;
}

class client final : public Client {
  struct Connection {
    explicit Connection(Stream&& rwc) : c(std::move(rwc)) {}
    detail::conn c;
    idPool ids;
  };

 public:
  explicit client(Stream&& rwc) {
    // The connection and its ids in one block: they live and go together.
    auto shared = std::allocate_shared<Connection>(Recycled<Connection>(), std::move(rwc));
    conn_ = std::shared_ptr<detail::conn>(shared, &shared->c);
    ids_ = std::shared_ptr<idPool>(shared, &shared->ids);
  }
  // Made and dropped once per request, so recycled like the connection.
  static void* operator new(std::size_t) { return Recycled<client>().allocate(1); }
  static void operator delete(void* p) { Recycled<client>().deallocate(static_cast<client*>(p), 1); }

  std::pair<ResponsePipe, Error> Do(Request request) override {
    if (request.Role == kRoleFilter) {
      if (auto bad = checkFilterRequest(request)) return {ResponsePipe(), Error(*bad)};
    }
    if (!conn_) return {ResponsePipe(), Error("client connection has been closed")};
    std::uint16_t id = ids_->Alloc();
    if (id == 0) return {ResponsePipe(), Error("no free request id on this connection")};
    auto x = std::allocate_shared<detail::Exchange>(Recycled<detail::Exchange>(), conn_, ids_, id, std::move(request));
    x->start();
    return {ResponsePipe(std::move(x)), Error()};
  }

  Error Close() override {
    if (!conn_) return Error();
    Error closed = conn_->close();
    conn_.reset();
    return closed;
  }

 private:
  std::shared_ptr<detail::conn> conn_;
  std::shared_ptr<idPool> ids_;
};

using DialResult = std::pair<std::unique_ptr<Stream>, Error>;

Error dialError(std::string_view network, std::string_view address, const boost::system::error_code& ec) {
  return Error("dial " + std::string(network) + " " + std::string(address) + ": " + ec.message());
}

// Where SimpleConnFactory dials; shared by the factory and every dial in
// flight, which may outlive it.
struct Address {
  std::string network, address;
};

Error thrownDialError(const Address& where, const std::exception& e) {
  return Error("dial " + where.network + " " + where.address + ": " + e.what());
}

// A unix socket connects, or fails, within the call. Connecting here rather
// than through async_connect, whose completion waits its turn behind
// everything else the loop has ready, lets the caller write its request in
// the same turn: the application accepts and finds the request already
// there, instead of waking, finding nothing and sleeping again while its
// worker is held. A listener whose queue is full refuses at once with
// EAGAIN; that is a failure to connect (async_connect would take the
// not-connected socket for a connected one).
boost::system::error_code connectAtOnce(Stream& socket, std::string_view path) {
  // The stream the client keeps is opened here as it is, rather than as a
  // unix socket turned into it afterwards: the turning costs a service look-up
  // and a move of the socket for every request.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  boost::system::error_code ec;
  socket.open(asio::generic::stream_protocol(AF_UNIX, 0), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address), size) == 0) return ec;
  return {errno, boost::system::system_category()};
}

// Opens `socket` and connects it to the socket path within the call; the
// failure otherwise.
Error connectUnix(const Address& where, Stream& socket) {
  const std::string& path = where.address;
  try {
    if (path.size() >= sizeof(sockaddr_un::sun_path))
      return dialError("unix", path, make_error_code(boost::system::errc::filename_too_long));
    if (boost::system::error_code ec = connectAtOnce(socket, path)) return dialError("unix", path, ec);
    return Error();
  } catch (const std::exception& e) {
    return thrownDialError(where, e);
  }
}

// Called by the factory itself rather than through dial, the busiest case
// is one coroutine fewer per request.
asio::awaitable<DialResult> dialUnix(std::shared_ptr<const Address> where) {
  auto stream = std::make_unique<Stream>(co_await asio::this_coro::executor);
  if (Error failed = connectUnix(*where, *stream)) co_return DialResult{nullptr, std::move(failed)};
  co_return DialResult{std::move(stream), Error()};
}

// The connection factory SimpleConnFactory gives for "unix", which
// SimpleClientFactory recognises.
struct UnixDial {
  std::shared_ptr<const Address> where;
  asio::awaitable<DialResult> operator()() const { return dialUnix(where); }
};

asio::awaitable<DialResult> dialTcp(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return DialResult{nullptr, Error("dial tcp " + address + ": missing port in address")};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(ex);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, address.substr(colon + 1), nothrow);
  if (resolveError) co_return DialResult{nullptr, dialError("tcp", address, resolveError)};
  asio::ip::tcp::socket socket(ex);
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, nothrow);
  if (ec) co_return DialResult{nullptr, dialError("tcp", address, ec)};
  co_return DialResult{std::make_unique<Stream>(std::move(socket)), Error()};
}

asio::awaitable<DialResult> dial(std::shared_ptr<const Address> where) {
  const std::string& network = where->network;
  try {
    if (network == "tcp") co_return co_await dialTcp(where->address);
    co_return DialResult{nullptr, Error("dial " + network + ": unknown network " + network)};
  } catch (const std::exception& e) {
    co_return DialResult{nullptr, thrownDialError(*where, e)};
  }
}

using ClientResult = std::pair<std::unique_ptr<Client>, Error>;

// A client over a unix socket connected in place: one coroutine and no
// block of its own for the stream, for every PHP request.
asio::awaitable<ClientResult> newUnixClient(std::shared_ptr<const Address> where) {
  Stream socket(co_await asio::this_coro::executor);
  if (Error failed = connectUnix(*where, socket)) co_return ClientResult{nullptr, std::move(failed)};
  co_return ClientResult{std::make_unique<client>(std::move(socket)), Error()};
}

asio::awaitable<std::pair<std::unique_ptr<Client>, Error>> newClient(std::shared_ptr<const ConnFactory> connFactory) {
  auto [stream, error] = co_await (*connFactory)();
  if (error || !stream) co_return std::pair<std::unique_ptr<Client>, Error>{nullptr, error ? error : Error("no connection")};
  co_return std::pair<std::unique_ptr<Client>, Error>{std::make_unique<client>(std::move(*stream)), Error()};
}

}  // namespace

// The factories share what they were made with with the coroutines they
// start, which may outlive them, instead of copying it for every call.
ConnFactory SimpleConnFactory(std::string network, std::string address) {
  auto where = std::make_shared<const Address>(Address{std::move(network), std::move(address)});
  if (where->network == "unix") return UnixDial{where};
  return [where] { return dial(where); };
}

ClientFactory SimpleClientFactory(ConnFactory connFactory) {
  if (const UnixDial* unixDial = connFactory.target<UnixDial>()) {
    return [where = unixDial->where] { return newUnixClient(where); };
  }
  auto shared = std::make_shared<const ConnFactory>(std::move(connFactory));
  return [shared] { return newClient(shared); };
}

}  // namespace fastcgi
