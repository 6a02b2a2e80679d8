// The FastCGI client on the wire: an in-process application on the other end
// of a socket pair reads what the client sends byte by byte and answers with
// hand-made records; one test runs a real php-fpm pool.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fastcgi/detail/fcgi.hpp"
#include "fastcgi/fastcgi.hpp"

namespace fastcgi {
namespace {

using asio::awaitable;
using LocalSocket = asio::local::stream_protocol::socket;
// Awaiting with this yields a tuple led by the error code instead of throwing, so end of file, a
// reset or a canceled timer come back as values the fake application and the bodies can test.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// ---- the application's end ------------------------------------------------------

struct RawRecord {
  // Fields follow the eight header bytes in wire order, so the aggregate initialisation in
  // readRecord can list them straight from the header array.
  std::uint8_t version = 0, type = 0;
  // Both are assembled from two big-endian bytes by be16.
  std::uint16_t id = 0, contentLength = 0;
  std::uint8_t padding = 0, reserved = 0;
  // Padding is kept as read rather than skipped, so expectWellFormed can check that the client
  // sends zero bytes there.
  std::string content, paddingBytes;
};

// The high byte comes first: the bytes 0x01 0x2c give 300.
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A record as an application writes it, with the padding rule of the client.
std::string record(std::uint8_t type, std::string_view content, std::uint16_t id = 1, int version = 1) {
  // Rounds the record up to a multiple of 8 bytes: 9 content bytes give 7, 16 give 0, and an empty
  // record gives 0.
  std::size_t padding = (8 - content.size() % 8) % 8;
  // The id and the length each take two bytes with the high byte first, so content must stay
  // within 65535 bytes; stdoutRecords splits longer text before it gets here.
  std::string out = {static_cast<char>(version),
                     static_cast<char>(type),
                     static_cast<char>(id >> 8),
                     static_cast<char>(id & 0xff),
                     static_cast<char>(content.size() >> 8),
                     static_cast<char>(content.size() & 0xff),
                     static_cast<char>(padding),
                     0};
  // The padding follows the content as zero bytes, as the client's own records have it.
  out += content;
  out.append(padding, '\0');
  return out;
}

// Eight zero content bytes under request id 1, the id the client gives its first request.
std::string endRequest() { return record(typeEndRequest, std::string(8, '\0')); }

// `text` as standard-output records of at most `piece` bytes.
std::string stdoutRecords(std::string_view text, std::size_t piece = kMaxContent) {
  // Empty text gives no record at all, not an empty one, because the loop body never runs.
  std::string out;
  // A small piece such as 3 splits header names, values and line ends across records, so the
  // response parser has to join pieces.
  for (std::size_t at = 0; at < text.size(); at += piece) out += record(typeStdout, text.substr(at, piece));
  return out;
}

class FakeApp {
 public:
  // The fake application owns its end of the socket pair; closing or destroying it is what the
  // client sees as the application going away.
  explicit FakeApp(LocalSocket socket) : socket_(std::move(socket)) {}

  // Reads the eight header bytes, then the content and the padding together in one scatter read
  // sized from that header.
  awaitable<std::optional<RawRecord>> readRecord() {
    unsigned char h[8];
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(h), nothrow);
    // Any error, end of file included, gives no record, which is how readUntil learns that the
    // client has closed.
    if (ec) co_return std::nullopt;
    // Aggregate order matches the header layout: version, type, id, content length, padding
    // length, reserved.
    RawRecord r{h[0], h[1], be16(h + 2), be16(h + 4), h[6], h[7], {}, {}};
    r.content.resize(r.contentLength);
    r.paddingBytes.resize(r.padding);
    // async_read fills both buffers completely or fails, so a record is never returned half read.
    auto [ec2, n2] = co_await asio::async_read(
        socket_, std::array{asio::buffer(r.content), asio::buffer(r.paddingBytes)}, nothrow);
    if (ec2) co_return std::nullopt;
    co_return r;
  }

  // Reads records up to and including the first empty one of type `last`
  // (or of type `last` at all when it is the abort record).
  awaitable<std::vector<RawRecord>> readUntil(std::uint8_t last) {
    std::vector<RawRecord> records;
    // A closed or failed connection also ends the loop, leaving a shorter list that the tests'
    // size checks then catch.
    while (auto r = co_await readRecord()) {
      records.push_back(*r);
      // An empty record ends a stream such as params, stdin or data, while an abort record ends
      // the request whatever its length.
      if (r->type == last && (r->contentLength == 0 || last == typeAbortRequest)) break;
    }
    co_return records;
  }

  // The bytes live in the coroutine frame until the write completes; a write error is ignored, and
  // a later read reports a closed connection.
  awaitable<void> send(std::string bytes) { co_await asio::async_write(socket_, asio::buffer(bytes), nothrow); }

  // True once the client has closed its end (everything it sent is skipped).
  awaitable<bool> seesClose() {
    // Whatever the client still sends is read and discarded, so a client blocked on a full socket
    // can go on writing.
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), nothrow);
      // Only end of file or a reset counts as a close; any other error returns false, so a test
      // expecting a close fails.
      if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }

  // Closing here ends the client's reads with end of file, the way the truncation tests end an
  // answer early.
  void close() { socket_.close(); }

 private:
  LocalSocket socket_;
};

// ---- the caller's end --------------------------------------------------------------

struct Recorder : ResponseSink {
  // Every header in call order, repeats kept, so a test can compare the whole list.
  std::vector<std::pair<std::string, std::string>> headers;
  // Zero means writeHeader was never called; it is what the bad-status and truncated cases expect.
  int status = 0;
  std::string body;
  // Flushes are logged among the writes, so a test can see where a flush fell between body bytes.
  std::vector<std::string> events;  // "write <bytes>" and "flush", in order
  // When set, every body write fails and nothing is recorded, which drives the client into its
  // copy failure.
  bool failWrites = false;

  void addHeader(std::string_view name, std::string_view value) override { headers.emplace_back(name, value); }
  // The check turns a second head into a test failure rather than letting it overwrite the first
  // status.
  void writeHeader(int s) override {
    EXPECT_EQ(status, 0) << "head written twice";
    status = s;
  }
  awaitable<Error> write(std::string_view bytes) override {
    EXPECT_NE(status, 0) << "body before head";
    // The error is returned before the body or the events change, so a failed write leaves no
    // trace.
    if (failWrites) co_return Error("client went away");
    body += bytes;
    events.push_back("write " + std::string(bytes));
    co_return Error();
  }
  awaitable<Error> flush() override {
    events.push_back("flush");
    co_return Error();
  }
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
};

// A body handed out in pieces; it may fail, wait for ever or throw at `stopAt`.
class StringBody : public BodySource {
 public:
  // end hands out every byte and reports the end; fail returns an error, hang waits until
  // canceled, and raise throws, each at byte stopAt.
  enum class Stop { end, fail, hang, raise };
  // stopAt is clamped to the data size, so the default means stopping at the end, and a stop of 0
  // acts before any byte goes out.
  StringBody(std::string data, std::size_t piece, Stop stop = Stop::end, std::size_t stopAt = SIZE_MAX)
      : data_(std::move(data)), piece_(piece), stop_(stop), stopAt_(std::min(stopAt, data_.size())) {}

  // The stop checks only match when the position is exactly stopAt, which each read reaches
  // because n never passes it.
  awaitable<ReadResult> read(std::span<char> into) override {
    // No bytes and an error: the client has to end stdin and abort with this text.
    if (pos_ == stopAt_ && stop_ == Stop::fail) co_return ReadResult{0, false, Error("body too large")};
    // Thrown from inside the coroutine, so it reaches the client's await on read as an exception,
    // not as an Error.
    if (pos_ == stopAt_ && stop_ == Stop::raise) throw std::runtime_error("body source broke");
    if (pos_ == stopAt_ && stop_ == Stop::hang) {
      // A timer set to the largest time point never fires, so only a cancellation of the wait, as
      // when the client shuts down, lets this read return.
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(nothrow);
      co_return ReadResult{0, false, Error("body read canceled")};
    }
    // The smallest of the client's buffer, the piece size and the bytes left before stopAt: 70000
    // bytes in pieces of 1000 come out as 70 reads of 1000.
    std::size_t n = std::min({into.size(), piece_, stopAt_ - pos_});
    std::copy_n(data_.data() + pos_, n, into.data());
    pos_ += n;
    // The end is reported only with Stop::end and on the read that hands over the last byte, so
    // the other modes never tell the client the body is over.
    co_return ReadResult{n, pos_ == data_.size() && stop_ == Stop::end, Error()};
  }
  // Lets the tests check that the client closed the body in every outcome, the failures included.
  void close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  std::size_t piece_, pos_ = 0;
  Stop stop_;
  std::size_t stopAt_;
};

// Passed as the completion of co_spawn: an exception that left a coroutine is thrown again out of
// the io_context's run, so the test fails instead of losing it.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

using DialResult = std::pair<std::unique_ptr<Stream>, Error>;

// Moves the socket out of the shared holder into a Stream, so the factory hands over its one real
// connection on the first call.
awaitable<DialResult> handOver(std::shared_ptr<LocalSocket> socket) {
  co_return DialResult{std::make_unique<Stream>(std::move(*socket)), Error()};
}

// A ConnFactory whose connection is one end of a socket pair.
ConnFactory connectionTo(LocalSocket socket) {
  // std::function needs a copyable callable and a socket can only be moved, so the socket is held
  // through a shared pointer that the lambda copies.
  auto shared = std::make_shared<LocalSocket>(std::move(socket));
  return [shared] { return handOver(shared); };
}

// Everything a finished exchange leaves behind: WriteTo's result, what the sink received, and the
// text the application sent on standard error.
struct Outcome {
  Error error;
  Recorder response;
  StderrText errors;
};

using App = std::function<awaitable<void>(FakeApp&)>;

// Runs one request through a new client against `app`; returns when both
// ends are done.
Outcome runExchange(Request request, const App& app, bool failWrites = false, bool nonBlocking = false) {
  // Both ends run on this one single-threaded io_context, so run returns only once the client and
  // the fake application have both finished.
  asio::io_context ioc;
  LocalSocket clientEnd(ioc), appEnd(ioc);
  asio::local::connect_pair(clientEnd, appEnd);
  // Sets the client's end non-blocking before the client gets it, so both ways of writing
  // parameters can be tested.
  if (nonBlocking) clientEnd.native_non_blocking(true);
  FakeApp fake(std::move(appEnd));
  Outcome out;
  out.response.failWrites = failWrites;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // Dials through the factory, which only hands over the socket pair's end, so no real
        // network is involved.
        auto [client, dialError] = co_await SimpleClientFactory(connectionTo(std::move(clientEnd)))();
        EXPECT_FALSE(dialError) << dialError.message();
        // Do hands back the pipe at once; the records are only exchanged while WriteTo is awaited.
        auto [pipe, doError] = client->Do(std::move(request));
        EXPECT_FALSE(doError) << doError.message();
        out.error = co_await pipe.WriteTo(out.response, out.errors);
        // Closing the client is what lets the fake application's seesClose return, which ends its
        // coroutine and the run.
        client->Close();
      },
      rethrow);
  // The application starts when run does, alongside the client, and reads whatever the client has
  // sent by then.
  asio::co_spawn(ioc, app(fake), rethrow);
  ioc.run();
  return out;
}

Request requestWith(std::map<std::string, std::string> params, std::shared_ptr<BodySource> body = nullptr,
                    std::shared_ptr<CancelSignal> cancel = nullptr) {
  // The body and the cancel signal go to NewRequest, and the parameters are set afterwards.
  Request r = NewRequest(std::move(body), std::move(cancel));
  r.Params = std::move(params);
  return r;
}

// Reads the whole request, then answers with `answer`.
App answering(std::string answer) {
  // Reading through the empty stdin record before answering keeps the client's writes from being
  // cut off, and seesClose keeps the application's end open until the client is done.
  return [answer](FakeApp& app) -> awaitable<void> {
    co_await app.readUntil(typeStdin);
    co_await app.send(answer);
    co_await app.seesClose();
  };
}

// The smallest head the client accepts: a Content-Type and the blank line, with no Status, so the
// status is 200.
const std::string kOkHead = "Content-Type: text/plain\r\n\r\n";

// ---- what goes out -------------------------------------------------------------------

void expectWellFormed(const RawRecord& r) {
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.reserved, 0);
  EXPECT_EQ(r.padding, (8 - r.contentLength % 8) % 8);
  EXPECT_EQ(r.paddingBytes, std::string(r.padding, '\0'));
}

TEST(RequestOnTheWire, NoBodyGivesBeginParamsAndEmptyStreams) {
  std::vector<RawRecord> seen;
  Outcome out = runExchange(requestWith({{"A", "1"}, {"B", "22"}}), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeStdin);
    co_await app.send(stdoutRecords(kOkHead + "hi") + endRequest());
    co_await app.seesClose();
  });

  // With no body the stdin stream is only its empty closing record: begin, one params record, the
  // empty params record and the empty stdin.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) expectWellFormed(r);
  EXPECT_EQ(seen[0].type, typeBeginRequest);
  // Compare with the request that sets KeepConnection to false further down: the two begin bodies
  // differ in one byte only.
  EXPECT_EQ(seen[0].content, std::string("\x00\x01\x01\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(seen[0].padding, 0);
  EXPECT_EQ(seen[1].type, typeParams);
  // Each pair is the name length, the value length, the name and the value, in map order: 2 + 2 +
  // 2 + 3 makes the 9 bytes noted below.
  EXPECT_EQ(seen[1].content, std::string("\x01\x01" "A1" "\x01\x02" "B22"));
  EXPECT_EQ(seen[1].padding, 7);  // 9 content bytes
  EXPECT_EQ(seen[2].type, typeParams);
  EXPECT_EQ(seen[2].contentLength, 0);
  EXPECT_EQ(seen[3].type, typeStdin);
  EXPECT_EQ(seen[3].contentLength, 0);

  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.header("Content-Type"), "text/plain");
  EXPECT_EQ(out.response.body, "hi");
  EXPECT_EQ(out.errors.text, "");
}

// A new request's encoded parameters go out alone, whatever an earlier
// request on the thread had.
TEST(RequestOnTheWire, EncodedParamsGoOutAloneAfterAnEarlierRequest) {
  // Forty bytes, so its length byte 0x28 is easy to spot; the second request's single-byte value
  // shows whether any of it lingers.
  const std::string first(40, 'f');
  std::vector<std::string> sent;
  for (const std::string& value : {first, std::string("2")}) {
    Request request = NewRequest(nullptr, nullptr);
    // AppendParam encodes the pair into the request's ready-made parameter bytes, which go out as
    // they are.
    AppendParam(request.EncodedParams, "P", value);
    std::vector<RawRecord> seen;
    runExchange(std::move(request), [&](FakeApp& app) -> awaitable<void> {
      seen = co_await app.readUntil(typeStdin);
      co_await app.send(stdoutRecords(kOkHead) + endRequest());
      co_await app.seesClose();
    });
    ASSERT_GE(seen.size(), 2u);
    // The first params record holds the encoded pair as the client sent it.
    sent.push_back(seen[1].content);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{std::string("\x01\x28P") + first, std::string("\x01\x01P2")}));
}

// A caller that closes the connection after one exchange does not ask the
// application to keep it: the application closes right after its answer,
// and the answer still arrives whole.
TEST(RequestOnTheWire, WithoutKeepConnectionTheApplicationClosesAfterAnswering) {
  std::vector<RawRecord> seen;
  Request request = requestWith({{"A", "1"}});
  // The begin record then carries no keep flag, and the application may close right after its
  // answer.
  request.KeepConnection = false;
  Outcome out = runExchange(std::move(request), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeStdin);
    co_await app.send(stdoutRecords(kOkHead + "bye") + endRequest());
    // The application closes without waiting for the client, so the client must read the rest of
    // the answer before it meets end of file.
    app.close();
  });

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].type, typeBeginRequest);
  EXPECT_EQ(seen[0].content, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.response.status, 200);
  EXPECT_EQ(out.response.body, "bye");
}

TEST(RequestOnTheWire, BodyOf70000BytesGoesOutInFullRecordsAndOneShorter) {
  std::string body(70000, '\0');
  // A repeating alphabet, so a lost, doubled or reordered piece shows up in the content
  // comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  // The body comes in pieces of 1000, yet the records that go out are full, so the client collects
  // reads until a record is full.
  auto source = std::make_shared<StringBody>(body, 1000);
  std::vector<RawRecord> seen;
  Outcome out = runExchange(requestWith({}, source), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeStdin);
    co_await app.send(stdoutRecords(kOkHead) + endRequest());
    co_await app.seesClose();
  });

  ASSERT_EQ(seen.size(), 5u);  // begin, empty params, 3 stdin
  for (const auto& r : seen) expectWellFormed(r);
  EXPECT_EQ(seen[2].type, typeStdin);
  // 65535 bytes leave 65535 mod 8 = 7, so one padding byte makes 65536.
  EXPECT_EQ(seen[2].contentLength, 65535);
  EXPECT_EQ(seen[2].padding, 1);
  // 70000 − 65535 = 4465; 4465 mod 8 = 1, so 7 padding bytes.
  EXPECT_EQ(seen[3].contentLength, 4465);
  EXPECT_EQ(seen[3].padding, 7);
  EXPECT_EQ(seen[4].contentLength, 0);
  EXPECT_EQ(seen[2].content + seen[3].content, body);
  // The client closes the body source after reading it to its end.
  EXPECT_TRUE(source->closed);
  EXPECT_FALSE(out.error) << out.error.message();
}

TEST(RequestOnTheWire, LengthsUpTo127TakeOneByteLongerOnesFour) {
  // 127 is the longest length that fits in one byte; 128 and 300 both need the four-byte form.
  std::string n127(127, 'n'), n128(128, 'm'), v300(300, 'v');
  std::vector<RawRecord> seen;
  runExchange(requestWith({{n127, "x"}, {n128, v300}}), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeStdin);
    co_await app.send(stdoutRecords(kOkHead) + endRequest());
    co_await app.seesClose();
  });
  ASSERT_GE(seen.size(), 2u);
  // The map sends "mmm..." before "nnn...".
  std::string want = std::string("\x80\x00\x00\x80\x80\x00\x01\x2c", 8) + n128 + v300 + "\x7f\x01" + n127 + "x";
  EXPECT_EQ(seen[1].content, want);
}

TEST(RequestOnTheWire, ParamsBeyondOneRecordStraddleRecords) {
  std::string big(70000, 'p');
  std::vector<RawRecord> seen;
  runExchange(requestWith({{"BIG", big}}), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeStdin);
    co_await app.send(stdoutRecords(kOkHead) + endRequest());
    co_await app.seesClose();
  });
  // Only records with content split the parameters; the stream still ends with a single empty
  // params record.
  ASSERT_EQ(seen.size(), 5u);  // begin, 2 params with content, empty params, empty stdin
  EXPECT_EQ(seen[1].contentLength, 65535);
  // Name length 3 in one byte, value length 70000 (0x011170) in four: 5 + 3 + 70000 = 70008 bytes,
  // sent as 65535 and then 4473.
  EXPECT_EQ(seen[1].content + seen[2].content, std::string("\x03\x80\x01\x11\x70", 5) + "BIG" + big);
  EXPECT_EQ(seen[3].contentLength, 0);
}

// A non-blocking socket takes what it can at once and the rest as room
// comes; a blocking one is written in the background. Either way the
// parameters arrive whole and once.
TEST(RequestOnTheWire, ParamsArriveWholeHoweverTheSocketTakesThem) {
  for (bool nonBlocking : {false, true}) {
    // 100 bytes fit in the socket at once, while 3 MiB does not, so the client has to go on
    // writing while the application reads.
    for (std::size_t size : {std::size_t{100}, std::size_t{3} * 1024 * 1024}) {
      std::string value(size, '\0');
      for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + i % 26);
      Request request = requestWith({});
      AppendParam(request.EncodedParams, "BIG", value);
      // Copied before the request is moved away, to compare with what arrives.
      std::string want = request.EncodedParams;
      std::vector<RawRecord> seen;
      Outcome out = runExchange(
          std::move(request),
          [&](FakeApp& app) -> awaitable<void> {
            seen = co_await app.readUntil(typeStdin);
            co_await app.send(stdoutRecords(kOkHead + "ok") + endRequest());
            co_await app.seesClose();
          },
          false, nonBlocking);
      std::string params;
      // Every params record's content is joined, the empty closing one adding nothing, so the
      // encoded bytes can be compared whole.
      for (const RawRecord& r : seen) {
        if (r.type == typeParams) params += r.content;
      }
      EXPECT_EQ(params.size(), want.size()) << size << (nonBlocking ? " non-blocking" : " blocking");
      // A boolean check, so a failure does not print two 3 MiB strings.
      EXPECT_TRUE(params == want) << size << (nonBlocking ? " non-blocking" : " blocking");
      EXPECT_EQ(out.response.body, "ok");
    }
  }
}

// A socket with no room left: the write waits for room as an operation of
// the loop, not inside the call, which would hold every other connection of
// the loop until the application reads.
TEST(RequestOnTheWire, AWriteIntoAFullSocketLeavesTheLoopFree) {
  // Drives the connection's record writer directly, with no client around it, to see whether it
  // gives the loop back while it waits for room.
  asio::io_context ioc;
  LocalSocket ours(ioc), app(ioc);
  asio::local::connect_pair(ours, app);
  // The comparison below relies on the socket refusing to block, so a write with no room fails at
  // once instead of stalling the thread.
  ours.native_non_blocking(true);  // as Asio sets it for its own operations
  std::string filler(65536, 'f');
  // Sends until the kernel refuses, leaving no room in the socket's buffer.
  while (::send(ours.native_handle(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
  }
  // Builds a connection on the filled socket and writes raw bytes through it without any FastCGI
  // framing.
  detail::conn c{Stream(std::move(ours))};
  bool written = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        Error e = co_await c.writeRecords("records");
        EXPECT_FALSE(e) << e.message();
        written = true;
      },
      rethrow);

  // Should the write wait inside the call, this drains the application's
  // side after a while so that the test ends and reports it.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Waits up to 5 s for the main thread; only if it is not released by then does it drain the
  // application's side, freeing a write stuck inside poll.
  std::thread rescue([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; })) return;
    char sink[65536];
    while (::recv(app.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  });
  // poll runs only the handlers that are ready and never waits, so a write that needed room cannot
  // complete inside it.
  ioc.poll();
  // Had the write completed during poll, it waited for room within the call instead of as a
  // pending operation.
  bool waitedInside = written;
  {
    // Setting the flag under the lock keeps the rescue thread from missing it between its check
    // and its wait.
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_one();
  rescue.join();
  EXPECT_FALSE(waitedInside) << "the write waited for room inside the loop";

  std::string received;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        char chunk[65536];
        // The filler comes out first, so reading goes on until the data ends in the seven bytes
        // the write added.
        while (received.size() < 7 || received.compare(received.size() - 7, 7, "records") != 0) {
          auto [ec, n] = co_await app.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          received.append(chunk, n);
        }
      },
      rethrow);
  // Draining the application's end makes room, and the pending write then completes in the loop.
  ioc.run();
  EXPECT_TRUE(written);
  EXPECT_EQ(received.substr(received.size() - 7), "records");
}

TEST(RequestOnTheWire, BodyReadFailureEndsStdinThenAborts) {
  // All ten bytes are handed over, then the next read fails, so stdin carries data before the
  // failure.
  auto source = std::make_shared<StringBody>(std::string(10, 'b'), 1000, StringBody::Stop::fail, 10);
  std::vector<RawRecord> seen;
  Outcome out = runExchange(requestWith({}, source), [&](FakeApp& app) -> awaitable<void> {
    // The application has to read through the abort, since the client sends it after closing
    // stdin.
    seen = co_await app.readUntil(typeAbortRequest);
    co_await app.send(stdoutRecords(kOkHead + "aborted") + endRequest());
    co_await app.seesClose();
  });
  // The client ends the stdin stream with its empty record first, then sends the abort.
  ASSERT_EQ(seen.size(), 5u);  // begin, empty params, stdin, empty stdin, abort
  EXPECT_EQ(seen[2].type, typeStdin);
  EXPECT_EQ(seen[2].content, std::string(10, 'b'));
  EXPECT_EQ(seen[3].type, typeStdin);
  EXPECT_EQ(seen[3].contentLength, 0);
  EXPECT_EQ(seen[4].type, typeAbortRequest);
  EXPECT_EQ(seen[4].contentLength, 0);
  // The body source's error text is what goes to the caller's standard error text.
  EXPECT_EQ(out.errors.text, "body too large");
  // The answer the application gives after the abort still reaches the sink.
  EXPECT_EQ(out.response.body, "aborted");
  EXPECT_TRUE(source->closed);
}

// Do turns a filter request down before anything is sent unless it has a data stream and both
// parameters parse: FCGI_DATA_LAST_MOD takes 4294967295 but not 4294967296, and FCGI_DATA_LENGTH
// takes no sign.
TEST(RequestOnTheWire, FilterRoleChecksAndDataStream) {
  struct Case {
    std::map<std::string, std::string> params;
    bool withData;
    std::string refusal;
  } cases[] = {
      {{{"FCGI_DATA_LAST_MOD", "1"}, {"FCGI_DATA_LENGTH", "3"}}, false, "filter request requires a data stream"},
      {{{"FCGI_DATA_LENGTH", "3"}}, true, "filter request requires param FCGI_DATA_LAST_MOD"},
      {{{"FCGI_DATA_LAST_MOD", "abc"}, {"FCGI_DATA_LENGTH", "3"}},
       true,
       "invalid parsing FCGI_DATA_LAST_MOD (parsing \"abc\": invalid syntax)"},
      {{{"FCGI_DATA_LAST_MOD", "4294967296"}, {"FCGI_DATA_LENGTH", "3"}},
       true,
       "invalid parsing FCGI_DATA_LAST_MOD (parsing \"4294967296\": value out of range)"},
      {{{"FCGI_DATA_LAST_MOD", "4294967295"}}, true, "filter request requires param FCGI_DATA_LENGTH"},
      {{{"FCGI_DATA_LAST_MOD", "1"}, {"FCGI_DATA_LENGTH", "-3"}},
       true,
       "invalid parsing FCGI_DATA_LENGTH (parsing \"-3\": invalid syntax)"},
  };
  // One client serves every refusal; the run ends once the dial is done, because nothing else is
  // pending.
  asio::io_context ioc;
  LocalSocket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  std::unique_ptr<Client> client;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { client = (co_await SimpleClientFactory(connectionTo(std::move(a)))()).first; },
      rethrow);
  ioc.run();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    Request r = requestWith(c.params);
    r.Role = kRoleFilter;
    // A source is set wherever the check being tested comes after the data-stream check.
    if (c.withData) r.Data = std::make_shared<StringBody>("xyz", 10);
    auto [pipe, error] = client->Do(std::move(r));
    // A refused request gets no pipe, and its error carries the reason.
    EXPECT_FALSE(pipe);
    EXPECT_EQ(error.message(), c.refusal);
  }

  Request good = requestWith({{"FCGI_DATA_LAST_MOD", "7"}, {"FCGI_DATA_LENGTH", "3"}});
  good.Role = kRoleFilter;
  good.Data = std::make_shared<StringBody>("xyz", 10);
  std::vector<RawRecord> seen;
  runExchange(std::move(good), [&](FakeApp& app) -> awaitable<void> {
    seen = co_await app.readUntil(typeData);
    co_await app.send(stdoutRecords(kOkHead) + endRequest());
    co_await app.seesClose();
  });
  // The data stream follows the empty stdin and ends with its own empty record.
  ASSERT_EQ(seen.size(), 6u);  // begin, params, empty params, empty stdin, data, empty data
  // The role in the begin record now says filter.
  EXPECT_EQ(seen[0].content.substr(0, 3), std::string("\x00\x03\x01", 3));
  EXPECT_EQ(seen[3].type, typeStdin);
  EXPECT_EQ(seen[3].contentLength, 0);
  EXPECT_EQ(seen[4].type, typeData);
  EXPECT_EQ(seen[4].content, "xyz");
  EXPECT_EQ(seen[5].type, typeData);
  EXPECT_EQ(seen[5].contentLength, 0);
}

// Close succeeds on a live client and again on a closed one; after it, Do refuses with the message
// below.
TEST(RequestOnTheWire, ClosedClientRefusesRequests) {
  asio::io_context ioc;
  LocalSocket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  std::unique_ptr<Client> client;
  asio::co_spawn(
      ioc, [&]() -> awaitable<void> { client = (co_await SimpleClientFactory(connectionTo(std::move(a)))()).first; },
      rethrow);
  ioc.run();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  auto [pipe, error] = client->Do(requestWith({}));
  EXPECT_FALSE(pipe);
  EXPECT_EQ(error.message(), "client connection has been closed");
}

// ---- what comes back ----------------------------------------------------------------

TEST(ResponseHeaders, BlockBecomesStatusAndHeaders) {
  // 8 bytes of name and separator plus 65527 letters make a line of 65535 bytes before the line
  // feed; the next line is one byte longer.
  const std::string line65535 = "X-Long: " + std::string(65535 - 8, 'l') + "\n";
  const std::string line65536 = "X-Long: " + std::string(65536 - 8, 'l') + "\n";
  std::string hugeBlock;
  // 17 lines of 65009 bytes each make 1,105,153 bytes, more than 1 MiB (1,048,576).
  for (int i = 0; i < 17; ++i) hugeBlock += "X-Fill: " + std::string(65000, 'f') + "\n";
  struct Case {
    std::string name, stdoutText;
    // Bad-status cases leave the status at 0, while bad header blocks still get a 500 head
    // written.
    int status;  // 0: no head written
    Failure kind;
    std::string message;
    std::vector<std::pair<std::string, std::string>> headers = {};  // all of them, in order (when no failure)
    std::string body = {};
  } cases[] = {
      {"status with reason", "Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\nmissing", 404, Failure::none,
       "", {{"Content-Type", "text/html"}}, "missing"},
      {"short status", "Status: 40\r\nContent-Type: text/html\r\n\r\n", 500, Failure::badHeaders,
       "wexel: bogus status (short): \"40\""},
      {"bogus status", "Status: abc\r\nContent-Type: text/html\r\n\r\n", 500, Failure::badHeaders,
       "wexel: bogus status: \"abc\"\nline was \"Status: abc\""},
      {"lower-case status is a header", "status: 404\r\nContent-Type: text/plain\r\n\r\n", 200, Failure::none, "",
       {{"Status", "404"}, {"Content-Type", "text/plain"}}},
      {"location alone", "Location: /elsewhere\r\n\r\n", 302, Failure::none, "", {{"Location", "/elsewhere"}}},
      {"location with status", "Location: /x\nStatus: 301\n\n", 301, Failure::none, "", {{"Location", "/x"}}},
      {"status without content type", "Status: 204\n\n", 204, Failure::none, "", {}},
      {"first line empty", "\r\nContent-Type: text/plain\r\n\r\nbody", 500, Failure::badHeaders,
       "wexel: no headers"},
      {"no blank line", "Content-Type: text/plain\r\n", 500, Failure::badHeaders, "wexel: no headers"},
      {"last line without line feed", "Content-Type: text/plain", 500, Failure::badHeaders, "wexel: no headers"},
      {"nothing at all", "", 500, Failure::badHeaders, "wexel: no headers"},
      {"no content type", "X-Powered-By: PHP\r\n\r\nbody", 500, Failure::badHeaders,
       "wexel: missing required Content-Type in headers"},
      {"empty content type", "Content-Type:\r\n\r\nbody", 500, Failure::badHeaders,
       "wexel: missing required Content-Type in headers"},
      {"line without colon", "Content-Type: text/plain\r\nnot a header\r\n\r\n", 500, Failure::badHeaders,
       "wexel: bogus header line: not a header"},
      {"names canonical, values trimmed, repeats kept",
       "content-TYPE:  text/plain \r\nset-cookie: a=1\r\nx-my-header:v\r\nSet-Cookie: b=2\r\n\r\n<p>\r\n", 200,
       Failure::none, "",
       {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"X-My-Header", "v"}, {"Set-Cookie", "b=2"}},
       "<p>\r\n"},
      {"status 099", "Status: 099\r\nContent-Type: text/plain\r\n\r\n", 0, Failure::badStatus,
       "wexel: bogus status (out of range): \"099\""},
      {"status with sign", "Status: +20 x\r\nContent-Type: text/plain\r\n\r\n", 0, Failure::badStatus,
       "wexel: bogus status (out of range): \"+20 x\""},
      {"line of 65535 bytes", line65535 + "Content-Type: text/plain\n\nok", 200, Failure::none, "",
       {{"X-Long", std::string(65535 - 8, 'l')}, {"Content-Type", "text/plain"}}, "ok"},
      {"line of 65536 bytes", line65536 + "Content-Type: text/plain\n\n", 500, Failure::badHeaders,
       "wexel: long header line from subprocess"},
      {"block beyond 1 MiB", hugeBlock + "Content-Type: text/plain\n\n", 500, Failure::badHeaders,
       "wexel: header block larger than 1 MiB"},
  };
  // Each case is run in whole records and in 3-byte records, so the outcome must not depend on
  // where records split the text.
  for (const auto& c : cases) {
    // Whole records, and for the short ones records of 3 bytes as well.
    for (std::size_t piece : {kMaxContent, std::size_t{3}}) {
      // Texts over 1000 bytes are run only in whole records, which keeps the long-line and
      // large-block cases to a manageable count of records.
      if (piece == 3 && c.stdoutText.size() > 1000) continue;
      SCOPED_TRACE(c.name + " in records of " + std::to_string(piece));
      // The answer is sent only after the whole request was read, so these cases test the parsing
      // alone.
      Outcome out = runExchange(requestWith({}), answering(stdoutRecords(c.stdoutText, piece) + endRequest()));
      EXPECT_EQ(out.response.status, c.status);
      EXPECT_EQ(out.error.kind(), c.kind);
      EXPECT_EQ(out.error.message(), c.message);
      if (c.kind == Failure::none) {
        // The header list is compared only when parsing succeeded, since a failure leaves it
        // unchecked.
        EXPECT_EQ(out.response.headers, c.headers);
      }
      EXPECT_EQ(out.response.body, c.body);
    }
  }
}

TEST(ResponseReading, UnexpectedTypesAreReportedAndReadingGoesOn) {
  // A get-values record, type 11, and a begin-request record are all unexpected from an
  // application; the stderr record in between is ordinary.
  std::string answer = record(typeGetValues, "x") + record(typeStderr, "warn ") + record(11, "") +
                       record(typeBeginRequest, std::string(8, '\0')) + stdoutRecords(kOkHead + "still here") +
                       endRequest();
  Outcome out = runExchange(requestWith({}), answering(answer));
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.response.body, "still here");
  // Each unexpected type adds a line of text to the caller's standard error without failing the
  // exchange, and the stderr content is kept between them in arrival order.
  EXPECT_EQ(out.errors.text,
            "unexpected type FCGI_GET_VALUES in readLoop"
            "warn "
            "unexpected type FCGI_UNKNOWN_TYPE in readLoop"
            "unexpected type FCGI_BEGIN_REQUEST in readLoop");
}

TEST(ResponseReading, StandardErrorIsCappedAndTheRestCounted) {
  std::string noise(100000, 'e');
  // One byte differs at a known place, so the kept prefix must match the text exactly where the
  // cap cuts it.
  noise[65535] = 'L';
  // Split across two records at 60000, so the cap applies to the total, not to each record.
  std::string answer = record(typeStderr, noise.substr(0, 60000)) + record(typeStderr, noise.substr(60000)) +
                       stdoutRecords(kOkHead + "fine") + endRequest();
  Outcome out = runExchange(requestWith({}), answering(answer));
  EXPECT_FALSE(out.error) << out.error.message();
  EXPECT_EQ(out.errors.text, noise.substr(0, kMaxStderrBytes));
  // Whatever is over the cap is counted, not kept.
  EXPECT_EQ(out.errors.dropped, 100000 - kMaxStderrBytes);
  EXPECT_EQ(out.response.body, "fine");
}

TEST(ResponseReading, AnswerEndingBeforeEndRequestIsTruncated) {
  struct Case {
    std::string name, sent;
    int status;
    std::string body;
  } cases[] = {
      {"nothing sent", "", 0, ""},
      {"half a header block", stdoutRecords("Content-Type: text/plain\r\n"), 0, ""},
      {"half a body", stdoutRecords(kOkHead + "part"), 200, "part"},
      {"half a record", stdoutRecords(kOkHead + "part") + record(typeStdout, "lost").substr(0, 10), 200, "part"},
      {"record of version 2", stdoutRecords(kOkHead + "part") + record(typeStdout, "x", 1, 2) + endRequest(), 200,
       "part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = runExchange(requestWith({}), [&](FakeApp& app) -> awaitable<void> {
      co_await app.readUntil(typeStdin);
      co_await app.send(c.sent);
      // Closing right after the partial answer, with no end-request record.
      app.close();
    });
    EXPECT_EQ(out.error.kind(), Failure::truncated);
    EXPECT_EQ(out.error.message(), "wexel: connection to the application ended before the end of the request");
    EXPECT_EQ(out.response.status, c.status);
    EXPECT_EQ(out.response.body, c.body);
  }
}

TEST(ResponseReading, ResponseStreamsWhileTheBodyIsStillGoingOut) {
  // The body's second half is only handed over once the response has begun
  // to arrive: both directions must be in flight at once.
  auto flag = std::make_shared<bool>(false);
  // The first read gives one full record of 'a'; the second holds back the final 'z' until the
  // sink has received body bytes.
  struct GatedBody : BodySource {
    std::shared_ptr<bool> responseSeen;
    bool sawResponseFirst = false;
    int reads = 0;
    awaitable<ReadResult> read(std::span<char> into) override {
      if (++reads == 1) {
        // Fills 65535 bytes, so it relies on the client offering a buffer at least that large.
        std::fill_n(into.data(), 65535, 'a');
        co_return ReadResult{65535, false, Error()};
      }
      // Bounded, so that a client doing one direction after the other fails
      // the check below instead of hanging.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      // At most 5000 turns of 1 ms, about 5 s; a client that writes the whole body before reading
      // gives up here and fails the check.
      for (int turns = 0; !*responseSeen && turns < 5000; ++turns) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(nothrow);
      }
      // Records whether the response arrived while the body was still going out.
      sawResponseFirst = *responseSeen;
      into[0] = 'z';
      co_return ReadResult{1, true, Error()};
    }
  };
  auto body = std::make_shared<GatedBody>();
  body->responseSeen = flag;
  struct FlaggingRecorder : Recorder {
    std::shared_ptr<bool> flag;
    // The first body write the sink gets sets the flag that releases the body.
    awaitable<Error> write(std::string_view bytes) override {
      *flag = true;
      co_return co_await Recorder::write(bytes);
    }
  };

  asio::io_context ioc;
  LocalSocket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  FakeApp app(std::move(b));
  FlaggingRecorder sink;
  sink.flag = flag;
  StderrText errors;
  Error result;
  std::string stdinSeen;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto [client, e1] = co_await SimpleClientFactory(connectionTo(std::move(a)))();
        auto [pipe, e2] = client->Do(requestWith({}, body));
        result = co_await pipe.WriteTo(sink, errors);
        client->Close();
      },
      rethrow);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // Reads records only until the first stdin content arrives, then answers before reading
        // the rest.
        while (stdinSeen.empty()) {
          auto r = co_await app.readRecord();
          if (!r) co_return;
          if (r->type == typeStdin) stdinSeen += r->content;
        }
        // Head and "early" go out while the client still holds the body's last byte.
        co_await app.send(stdoutRecords(kOkHead + "early"));
        // Collects the remaining stdin, the 'z' and the empty closing record.
        for (const auto& r : co_await app.readUntil(typeStdin)) stdinSeen += r.content;
        co_await app.send(stdoutRecords("late") + endRequest());
        co_await app.seesClose();
      },
      rethrow);
  ioc.run();
  EXPECT_FALSE(result) << result.message();
  EXPECT_TRUE(body->sawResponseFirst);
  EXPECT_EQ(sink.body, "earlylate");
  EXPECT_EQ(stdinSeen, std::string(65535, 'a') + "z");
}

TEST(ResponseReading, FlushesOnlyWhenTheApplicationPauses) {
  struct Case {
    std::string name;
    // Each send after the first waits until the client flushes or about 5 s pass.
    std::vector<std::string> sends;  // the pool waits for the sink to act between two
    std::vector<std::string> events;
  } cases[] = {
      {"whole answer at once",
       {stdoutRecords(kOkHead + "a") + record(typeStderr, "note") + stdoutRecords("b") + record(typeStdout, "") +
        endRequest()},
       {"write a", "write b"}},
      {"pause in the body",
       {stdoutRecords(kOkHead + "part1"), stdoutRecords("part2") + endRequest()},
       {"write part1", "flush", "write part2"}},
      {"pause after the head", {stdoutRecords(kOkHead), stdoutRecords("late") + endRequest()}, {"flush", "write late"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    LocalSocket a(ioc), b(ioc);
    asio::local::connect_pair(a, b);
    FakeApp app(std::move(b));
    Recorder sink;
    StderrText errors;
    Error result;
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          auto [client, e1] = co_await SimpleClientFactory(connectionTo(std::move(a)))();
          auto [pipe, e2] = client->Do(requestWith({}));
          result = co_await pipe.WriteTo(sink, errors);
          client->Close();
        },
        rethrow);
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          co_await app.readUntil(typeStdin);
          asio::steady_timer tick(co_await asio::this_coro::executor);
          for (const auto& bytes : c.sends) {
            co_await app.send(bytes);
            // Gives the client the chance to flush before more comes; a
            // client that never does is caught by the events, not a hang.
            for (int turns = 0; &bytes != &c.sends.back() && turns < 5000; ++turns) {
              if (!sink.events.empty() && sink.events.back() == "flush") break;
              tick.expires_after(std::chrono::milliseconds(1));
              co_await tick.async_wait(nothrow);
            }
          }
          co_await app.seesClose();
        },
        rethrow);
    ioc.run();
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(sink.events, c.events);
  }
}

// ---- ending promptly ------------------------------------------------------------------

TEST(ExchangeEnd, CancellationEndsAnExchangeWithASilentPool) {
  // The pool reads the head of the request and then never answers; the body
  // never ends either. Cancelling must end everything.
  auto cancel = std::make_shared<CancelFlag>();
  // An empty body that waits at once, so only the cancel can end the client's reading of it.
  auto body = std::make_shared<StringBody>("", 10, StringBody::Stop::hang, 0);
  bool poolSawClose = false;
  Outcome out = runExchange(requestWith({{"A", "1"}}, body, cancel), [&](FakeApp& app) -> awaitable<void> {
    // The application stops at the empty params record and never reads stdin or answers.
    co_await app.readUntil(typeParams);
    // Canceled from the application's side, while both directions are still open.
    cancel->cancel();
    poolSawClose = co_await app.seesClose();
  });
  EXPECT_EQ(out.error.kind(), Failure::canceled);
  EXPECT_EQ(out.error.message(), "wexel: timeout or canceled");
  // The same message also goes to the caller's standard error text.
  EXPECT_EQ(out.errors.text, "wexel: timeout or canceled");
  EXPECT_EQ(out.response.status, 0);
  // The client closes the connection, rather than waiting for an answer that never comes.
  EXPECT_TRUE(poolSawClose);
  EXPECT_TRUE(body->closed);
}

TEST(ExchangeEnd, CancellationBeforeDoEndsAtOnce) {
  auto cancel = std::make_shared<CancelFlag>();
  // Already canceled when Do is called, so the exchange ends without any answer from the
  // application.
  cancel->cancel();
  Outcome out = runExchange(requestWith({}, nullptr, cancel), [&](FakeApp& app) -> awaitable<void> {
    co_await app.seesClose();
  });
  EXPECT_EQ(out.error.kind(), Failure::canceled);
}

TEST(ExchangeEnd, EarlyFailureClosesTheConnectionInsteadOfWaiting) {
  struct Case {
    std::string name, sent;
    bool failWrites;
    Failure kind;
  } cases[] = {
      {"bogus header block", stdoutRecords("garbage\n\n"), false, Failure::badHeaders},
      {"status out of range", stdoutRecords("Status: 000\n\n"), false, Failure::badStatus},
      {"client gone while copying", stdoutRecords(kOkHead + "body"), true, Failure::copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool sends the start of an answer and then stays silent with the
    // connection open, as a script that hangs would.
    bool poolSawClose = false;
    Outcome out = runExchange(
        requestWith({}),
        [&](FakeApp& app) -> awaitable<void> {
          co_await app.readUntil(typeStdin);
          co_await app.send(c.sent);
          // The application never sends an end-request record; it returns true only if the client
          // closes first.
          poolSawClose = co_await app.seesClose();
        },
        c.failWrites);
    EXPECT_EQ(out.error.kind(), c.kind) << out.error.message();
    EXPECT_TRUE(poolSawClose);
    // These failures add nothing to the caller's standard error text.
    EXPECT_EQ(out.errors.text, "");
  }
}

TEST(ExchangeEnd, AThrowingBodySourceFailsTheRequestInsteadOfServingItsAnswer) {
  // Throws on the first read, before any byte goes out.
  auto source = std::make_shared<StringBody>(std::string(10, 'b'), 1000, StringBody::Stop::raise, 0);
  bool poolSawClose = false;
  Outcome out = runExchange(requestWith({}, source), [&](FakeApp& app) -> awaitable<void> {
    co_await app.readUntil(typeParams);
    // The application answers at once, as a script that ignores its input would.
    co_await app.send(stdoutRecords(kOkHead + "partial upload stored") + endRequest());
    poolSawClose = co_await app.seesClose();
  });
  EXPECT_EQ(out.error.kind(), Failure::other) << out.error.message();
  EXPECT_EQ(out.error.message(), "wexel: request failed: body source broke");
  EXPECT_EQ(out.errors.text, "wexel: request failed: body source broke");
  // Nothing of that answer reaches the sink.
  EXPECT_EQ(out.response.body, "");
  EXPECT_TRUE(poolSawClose);
  EXPECT_TRUE(source->closed);
}

// ---- cancellation -------------------------------------------------------------------

// Which callbacks a flag runs: those subscribed and not dropped, each once,
// at the cancel or at once when subscribed after it.
TEST(CancelFlags, RunTheCallbacksStillSubscribedOnce) {
  struct Case {
    std::string name;
    int subscribers;
    std::vector<int> dropped;  // dropped before the cancel
    std::vector<int> called;
  } cases[] = {
      {"one", 1, {}, {0}},
      {"one dropped", 1, {0}, {}},
      {"three", 3, {}, {0, 1, 2}},
      {"first dropped", 3, {0}, {1, 2}},
      {"middle dropped", 3, {1}, {0, 2}},
      {"all but the last dropped", 3, {0, 1}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flag = std::make_shared<CancelFlag>();
    std::vector<int> calls;
    std::vector<CancelSignal::Subscription> subscriptions;
    // Each callback records its own index; the subscription that subscribe returns keeps it
    // subscribed.
    for (int i = 0; i < c.subscribers; ++i) subscriptions.push_back(flag->subscribe([&calls, i] { calls.push_back(i); }));
    // Resetting a subscription before the cancel drops its callback.
    for (int i : c.dropped) subscriptions[i].reset();
    flag->cancel();
    // A second cancel runs nothing more, so each remaining callback appears once.
    flag->cancel();
    // Sorted, because only which callbacks ran is checked, not their order.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, c.called);
    // A late subscriber is called at once; dropping what is left, and a
    // subscription that outlives its flag, does nothing.
    bool late = false;
    // After the cancel, subscribe runs the callback at once and returns no subscription.
    EXPECT_EQ(flag->subscribe([&late] { late = true; }), nullptr);
    EXPECT_TRUE(late);
    // The flag is destroyed first, so the subscriptions cleared next outlive it.
    flag.reset();
    subscriptions.clear();
    EXPECT_EQ(calls, c.called);
  }
}

// ---- request ids ------------------------------------------------------------------------

TEST(RequestIds, RunOneToMaxThenWrapToOne) {
  idPool pool;
  // Each id is released before the next Alloc, so the pool hands them out in turn from 1 to 65535.
  for (std::uint32_t want = 1; want <= 65535; ++want) {
    std::uint16_t id = pool.Alloc();
    ASSERT_EQ(id, want);
    pool.Release(id);
  }
  // After 65535 it wraps to 1; id 0 is never handed out.
  EXPECT_EQ(pool.Alloc(), 1);
}

TEST(RequestIds, SkipIdsInUseAndGiveNoneWhenAllAre) {
  idPool pool;
  EXPECT_EQ(pool.Alloc(), 1);
  EXPECT_EQ(pool.Alloc(), 2);
  pool.Release(1);
  // Takes 3 through 65535, leaving 1 as the only free id.
  for (std::uint32_t i = 3; i <= 65535; ++i) pool.Alloc();
  EXPECT_EQ(pool.Alloc(), 1);  // wrapped; 2 is still in use
  // Zero means no id is free.
  EXPECT_EQ(pool.Alloc(), 0);  // every id is taken
  pool.Release(40000);
  // A released id is found again, wherever it lies in the range.
  EXPECT_EQ(pool.Alloc(), 40000);
}

TEST(RequestIds, SecondRequestOnOneConnectionUsesTheNextId) {
  asio::io_context ioc;
  LocalSocket a(ioc), b(ioc);
  asio::local::connect_pair(a, b);
  FakeApp app(std::move(b));
  std::vector<std::uint16_t> ids;
  std::vector<std::string> bodies;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto [client, e1] = co_await SimpleClientFactory(connectionTo(std::move(a)))();
        // Two requests, one after the other, on one client and one connection.
        for (int i = 0; i < 2; ++i) {
          auto [pipe, e2] = client->Do(requestWith({}));
          Recorder sink;
          StderrText errors;
          Error e3 = co_await pipe.WriteTo(sink, errors);
          EXPECT_FALSE(e3) << e3.message();
          bodies.push_back(sink.body);
        }
        client->Close();
      },
      rethrow);
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto records = co_await app.readUntil(typeStdin);
          // The id comes from the begin record, the first one read for each request.
          ids.push_back(records.at(0).id);
          co_await app.send(stdoutRecords(kOkHead + "answer" + std::to_string(i)) + endRequest());
        }
        co_await app.seesClose();
      },
      rethrow);
  ioc.run();
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(bodies, (std::vector<std::string>{"answer0", "answer1"}));
}

// ---- connections -------------------------------------------------------------------------

// A parser made ready again reads a block as a fresh one does, whatever the
// block before it left behind (headers, a status, a failure, half a line).
TEST(ResponseHeaders, AResetParserReadsTheNextBlockAsAFreshOne) {
  // Each block leaves the parser in a different state: headers, a redirect, a bad status, half a
  // line, and a plain head.
  const std::string blocks[] = {
      "Status: 404 Not Found\r\nContent-Type: text/html\r\nX-A: 1\r\nX-B: 2\r\n\r\nbody",
      "Location: /x\r\n\r\n",
      "Status: abc\r\n\r\n",
      "X-Half: a line without its end",
      "Content-Type: text/plain\r\n\r\n",
  };
  // Returns everything the parser shows: the progress, the status, the headers, the error and the
  // input, finishing the block when feed still needs more.
  auto read = [](HeaderBlockParser& parser, std::string_view text) {
    HeaderBlockParser::Progress progress = parser.feed(text);
    if (progress == HeaderBlockParser::Progress::needMore) progress = parser.finish();
    return std::tuple(progress, parser.status(), std::vector(parser.headers().begin(), parser.headers().end()),
                      parser.error().kind(), parser.error().message(), std::string(text));
  };
  for (const std::string& before : blocks) {
    for (const std::string& block : blocks) {
      HeaderBlockParser fresh, reused;
      read(reused, before);
      reused.reset();
      // Every block is read after every other, itself included, and must come out as it does in a
      // fresh parser.
      EXPECT_EQ(read(reused, block), read(fresh, block)) << before << "\nthen\n" << block;
    }
  }
}

TEST(Connections, DialFailuresAreReported) {
  asio::io_context ioc;
  std::vector<std::string> messages;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        // A missing directory, a network the factory does not know, and a path too long for a unix
        // socket address.
        std::vector<std::pair<std::string, std::string>> targets = {
            {"unix", "/nonexistent/dir/fpm.sock"}, {"udp", "x"}, {"unix", std::string(200, 'a')}};
        for (const auto& [network, address] : targets) {
          auto [client, error] = co_await SimpleClientFactory(SimpleConnFactory(network, address))();
          EXPECT_FALSE(client);
          messages.push_back(error.message());
        }
      },
      rethrow);
  ioc.run();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "dial unix /nonexistent/dir/fpm.sock: No such file or directory");
  EXPECT_EQ(messages[1], "dial udp: unknown network udp");
  // Only the start is checked, the rest of the message being whatever the platform reports.
  EXPECT_EQ(messages[2].rfind("dial unix aaa", 0), 0u) << messages[2];
}

// A unix socket in a fresh directory that listens with the given queue
// length and never accepts.
class QuietListener {
 public:
  // Creates the directory, then binds and listens without ever accepting, so connections stay in
  // the listen queue.
  explicit QuietListener(int backlog) {
    char pattern[] = "/tmp/fastcgi-listen-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/app.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf copies at most the size of sun_path, so a longer path is cut short.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // Only true when both bind and listen succeed; the tests assert it before dialing.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, backlog) == 0;
  }
  ~QuietListener() {
    if (fd_ >= 0) ::close(fd_);
    // Removes the socket file along with the directory.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The dial ends in the loop turn that started it, so the request can follow
// in the same turn: an application that accepts at once finds it waiting
// rather than polling an empty connection while its worker is held.
TEST(Connections, UnixDialEndsInTheTurnThatStartedIt) {
  // A queue of 8 leaves room, so the connection is queued at once.
  QuietListener listener(8);
  ASSERT_TRUE(listener.bound());
  asio::io_context ioc;
  std::optional<Error> outcome;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto [stream, error] = co_await SimpleConnFactory("unix", listener.path())();
        EXPECT_TRUE(stream);
        outcome = error;
      },
      rethrow);
  // One handler only: an outcome after it means the dial never waited for another turn.
  ioc.run_one();  // the coroutine's first turn
  ASSERT_TRUE(outcome.has_value()) << "the dial waited for another turn of the loop";
  EXPECT_FALSE(*outcome) << outcome->message();
}

// A listener whose queue is full cannot take the connection: the dial fails
// with the reason instead of handing over a socket that is not connected.
TEST(Connections, AFullListenQueueIsADialFailure) {
  // With a backlog of 0 the listener takes very few connections before refusing.
  QuietListener listener(0);
  ASSERT_TRUE(listener.bound());
  asio::io_context ioc;
  std::vector<std::unique_ptr<Stream>> held;
  std::vector<std::string> failures;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 4; ++i) {
          auto [stream, error] = co_await SimpleConnFactory("unix", listener.path())();
          if (stream) held.push_back(std::move(stream));
          if (error) failures.push_back(error.message());
        }
      },
      rethrow);
  // Bounded at 5 s, so a dial that waits on a full queue cannot hang the run.
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_FALSE(failures.empty()) << held.size() << " connections taken by a listener with a queue of one";
  EXPECT_EQ(failures[0], "dial unix " + listener.path() + ": Resource temporarily unavailable");
  for (const auto& stream : held) {
    boost::system::error_code ec;
    // A stream that is connected has a peer address; an error here means a dial handed over an
    // unconnected socket.
    stream->remote_endpoint(ec);
    EXPECT_FALSE(ec) << "a dial handed over a socket that is not connected";
  }
}

// ---- a real PHP-FPM pool ---------------------------------------------------------------

constexpr const char* kPhpFpm = "/usr/sbin/php-fpm8.2";

class PhpFpm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the suite on systems without this php-fpm binary.
    if (access(kPhpFpm, X_OK) != 0) GTEST_SKIP() << kPhpFpm << " is not installed";
    char pattern[] = "/tmp/fastcgi-fpm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Opens the directory to all, so the pool's workers, running as nobody, can reach the socket
    // and the script.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    socket_ = dir_ + "/fpm.sock";
    // A pool in the foreground with a single static worker, listening on the socket in the fresh
    // directory.
    std::ofstream(dir_ + "/fpm.conf") << "[global]\n"
                                      << "pid = " << dir_ << "/fpm.pid\n"
                                      << "error_log = " << dir_ << "/fpm.log\n"
                                      << "daemonize = no\n"
                                      << "[test]\n"
                                      << "listen = " << socket_ << "\n"
                                      << "user = nobody\ngroup = nogroup\n"
                                      << "pm = static\npm.max_children = 1\n";
    // The script echoes the request body, a parameter through a header, and a line through
    // error_log, which the test expects in the standard error text.
    std::ofstream(dir_ + "/echo.php") << "<?php\n"
                                      << "header('Content-Type: text/plain');\n"
                                      << "header('X-Greeting: ' . getenv('GREETING'));\n"
                                      << "error_log('note from the script');\n"
                                      << "echo file_get_contents('php://input');\n";
    // The child becomes php-fpm; the parent waits until it accepts connections.
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The child's standard output and error go to a log in the directory, out of the test's
      // output.
      std::string log = dir_ + "/stdio.log";
      FILE* out = std::fopen(log.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      std::string conf = dir_ + "/fpm.conf";
      // -n uses no php.ini, -F stays in the foreground, and -y names the pool configuration.
      execl(kPhpFpm, kPhpFpm, "-n", "-F", "-y", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the parent's exit handlers in
      // the child.
      _exit(127);
    }
    ASSERT_TRUE(waitForSocket()) << "php-fpm did not start; see " << dir_;
  }

  void TearDown() override {
    if (pid_ > 0) {
      // Stops the pool and reaps it, so no process is left behind.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // On failure the directory stays for inspection, as the start-up message points there.
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Polls until the pool accepts connections (start-up takes a moment), or
  // the process has died, or about 20 s have passed.
  bool waitForSocket() {
    // 1000 attempts 20 ms apart come to about 20 s.
    for (int i = 0; i < 1000; ++i) {
      // A dead process is reaped here and its pid cleared, so TearDown does not kill it again.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
      // A connect succeeds once the pool listens; the connection is closed right away.
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
};

TEST_F(PhpFpm, ScriptEchoesBodyAndParamAndWritesStandardError) {
  // 100000 bytes of a 23-letter cycle, handed out in pieces of 4096.
  std::string body(100000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 23);
  asio::io_context ioc;
  Recorder sink;
  StderrText errors;
  Error result;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        auto [client, dialError] = co_await SimpleClientFactory(SimpleConnFactory("unix", socket_))();
        EXPECT_FALSE(dialError) << dialError.message();
        if (!client) co_return;
        Request r = NewRequest(std::make_shared<StringBody>(body, 4096), nullptr);
        // The CGI parameters the pool needs to find and run the script, plus GREETING for the
        // header.
        r.Params = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                    {"REQUEST_METHOD", "POST"},
                    {"SCRIPT_FILENAME", dir_ + "/echo.php"},
                    {"SCRIPT_NAME", "/echo.php"},
                    {"SERVER_PROTOCOL", "HTTP/1.1"},
                    {"CONTENT_TYPE", "application/octet-stream"},
                    {"CONTENT_LENGTH", std::to_string(body.size())},
                    {"GREETING", "hello from the params"}};
        auto [pipe, doError] = client->Do(std::move(r));
        EXPECT_FALSE(doError) << doError.message();
        result = co_await pipe.WriteTo(sink, errors);
        client->Close();
      },
      rethrow);
  ioc.run();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(sink.status, 200);
  EXPECT_EQ(sink.header("X-Greeting"), "hello from the params");
  // A prefix check, since PHP may add a charset to the type.
  EXPECT_EQ(sink.header("Content-Type").rfind("text/plain", 0), 0u) << sink.header("Content-Type");
  EXPECT_EQ(sink.body.size(), body.size());
  // A boolean check, so a failure does not print two 100000-byte bodies.
  EXPECT_TRUE(sink.body == body);
  EXPECT_NE(errors.text.find("note from the script"), std::string::npos) << errors.text;
}

}  // namespace
}  // namespace fastcgi
