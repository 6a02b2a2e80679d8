// Records, streams and name-value pairs.
#include "fastcgi/detail/fcgi.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace fastcgi {

namespace {

// Turns FastCGI records into bytes and back for one connection, and writes streams and name-value
// pairs. RecordParser cuts incoming bytes into records; conn feeds it from its read buffer, and
// its caller alternates nextRecord until needMore with readMore. Each writer takes the connection
// through tryTakeWrites or waitForWrites, does its gathered write, and gives it back through
// releaseWrites, so records never interleave. streamWriter, bufWriter and appendStream split a
// stream into records of at most 65,535 content bytes. Awaited operations use nothrow, which hands
// the error code back in a tuple instead of throwing.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The unsigned char casts keep a byte of 0x80 or more from sign-extending into the high bits.
std::uint16_t readBigEndian16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// recordSize counts header, content and padding: content 5 with padding 3 gives 8 + 5 + 3 = 16
// bytes.
struct HeaderFields {
  std::uint8_t version, type;
  std::uint16_t id, contentLength;
  std::uint8_t paddingLength;
  std::size_t recordSize() const { return kHeaderLen + contentLength + paddingLength; }
};

// Byte 7, reserved, is not read.
HeaderFields decodeHeader(const char* p) {
  return {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]), readBigEndian16(p + 2),
          readBigEndian16(p + 4), static_cast<std::uint8_t>(p[6])};
}

}  // namespace

std::string_view recTypeName(std::uint8_t type) {
  static constexpr std::string_view names[] = {
      "FCGI_UNKNOWN_TYPE", "FCGI_BEGIN_REQUEST", "FCGI_ABORT_REQUEST", "FCGI_END_REQUEST",
      "FCGI_PARAMS",       "FCGI_STDIN",         "FCGI_STDOUT",        "FCGI_STDERR",
      "FCGI_DATA",         "FCGI_GET_VALUES",    "FCGI_GET_VALUES_RESULT"};
  // Index 0 doubles as the unknown name, so type 0 and any type above 10 both give
  // FCGI_UNKNOWN_TYPE.
  return type < std::size(names) ? names[type] : names[0];
}

// ---- reading records ----------------------------------------------------------

RecordParser::Status RecordParser::next(std::string_view& input, Record& out) {
  // A record handed out of pending_ by the last call is spent now, since its view was valid only
  // until this call.
  if (pendingDone_) {
    pending_.clear();
    pendingDone_ = false;
  }
  // Once a bad version is seen, every later call reports it without looking at the input.
  if (bad_) return Status::badVersion;
  // The common case: the whole record is in `input`, hand out a view of it.
  if (pending_.empty() && input.size() >= kHeaderLen) {
    HeaderFields h = decodeHeader(input.data());
    if (h.version != 1) {
      bad_ = true;
      return Status::badVersion;
    }
    // A header that is whole while the rest of the record is not falls through to the copying path
    // below.
    if (input.size() >= h.recordSize()) {
      out = {h.type, h.id, input.substr(kHeaderLen, h.contentLength)};
      input.remove_prefix(h.recordSize());
      return Status::record;
    }
  }
  // Slow path: pending_ is first completed to a full header, and the version is checked as soon as
  // all 8 bytes are there.
  if (pending_.size() < kHeaderLen) {
    std::size_t take = std::min(kHeaderLen - pending_.size(), input.size());
    pending_.append(input.substr(0, take));
    input.remove_prefix(take);
    if (pending_.size() < kHeaderLen) return Status::needMore;
    if (decodeHeader(pending_.data()).version != 1) {
      bad_ = true;
      return Status::badVersion;
    }
  }
  HeaderFields h = decodeHeader(pending_.data());
  // Only what the record still lacks is taken, so the next record's bytes stay in `input`: record
  // size 24, 8 bytes pending and 30 in input takes 16 and leaves 14.
  std::size_t take = std::min(h.recordSize() - pending_.size(), input.size());
  pending_.append(input.substr(0, take));
  input.remove_prefix(take);
  if (pending_.size() < h.recordSize()) return Status::needMore;
  out = {h.type, h.id, std::string_view(pending_).substr(kHeaderLen, h.contentLength)};
  // The content view points into pending_, so pending_ is cleared at the start of the next call,
  // not here.
  pendingDone_ = true;
  return Status::record;
}

namespace detail {

// ---- encoding ---------------------------------------------------------------

void encodeSize(std::string& out, std::uint32_t size) {
  // Four bytes is the most PutParamSize writes.
  char bytes[4];
  out.append(bytes, PutParamSize(bytes, size));
}

void encodeHeader(char (&out)[kHeaderLen], std::uint8_t type, std::uint16_t id, std::uint16_t contentLength,
                  std::uint8_t paddingLength) {
  // Version 1 and a zero reserved byte 7.
  out[0] = 1;
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(id >> 8);
  out[3] = static_cast<char>(id & 0xff);
  out[4] = static_cast<char>(contentLength >> 8);
  out[5] = static_cast<char>(contentLength & 0xff);
  out[6] = static_cast<char>(paddingLength);
  out[7] = 0;
}

void encodeHeader(std::string& out, std::uint8_t type, std::uint16_t id, std::uint16_t contentLength,
                  std::uint8_t paddingLength) {
  char header[kHeaderLen];
  encodeHeader(header, type, id, contentLength, paddingLength);
  out.append(header, kHeaderLen);
}

// ---- the connection -----------------------------------------------------------

namespace {

// First read buffers of connections that ended, kept on the thread: a
// connection carries one request as a rule, so every request would otherwise
// take the block and give it back. As many are kept as connections are
// usually open at once on one thread.
constexpr std::size_t kSpareFirstBuffers = 16;

// thread_local, so the spares need no lock and only connections on the same thread share them.
std::vector<std::unique_ptr<char[]>>& spareFirstBuffers() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}

// The pieces less the first `sent` bytes.
std::array<asio::const_buffer, 3> unsent(const std::array<asio::const_buffer, 3>& pieces, std::size_t sent) {
  // Each piece loses what `sent` still covers: pieces of 10, 20 and 5 bytes with 15 sent leave 0,
  // 15 and 5.
  std::array<asio::const_buffer, 3> rest = pieces;
  for (asio::const_buffer& piece : rest) {
    std::size_t n = std::min(sent, piece.size());
    piece += n;
    sent -= n;
  }
  return rest;
}

}  // namespace

conn::conn(Stream&& rwc) : rwc_(std::move(rwc)) {}

// Only a buffer still at the small size is kept; a grown 64 KiB one is freed with the connection.
conn::~conn() {
  auto& spares = spareFirstBuffers();
  if (readBufSize_ == kFirstReadBuffer && spares.size() < kSpareFirstBuffers) spares.push_back(std::move(readBuf_));
}

// With no queue, the flag is the lock. A second writer finding it set makes the one-slot channel
// and fills it with the holder's token, so its own try_send fails and it waits; from then on
// try_send succeeds only when the slot is empty.
bool conn::tryTakeWrites() {
  if (!writeQueue_) {
    if (!writing_) return writing_ = true;
    writeQueue_ = std::make_unique<WriteQueue>(rwc_.get_executor(), 1);
    writeQueue_->try_send(boost::system::error_code{});  // the present holder's token
  }
  return writeQueue_->try_send(boost::system::error_code{});
}

asio::awaitable<Error> conn::waitForWrites() {
  // The send completes once the holder's releaseWrites takes the token out of the slot.
  auto [lockError] = co_await writeQueue_->async_send(boost::system::error_code{}, nothrow);
  if (lockError) co_return Error(lockError.message());
  co_return Error();
}

void conn::releaseWrites() {
  if (writeQueue_) {
    // Receiving the token frees the slot, and a waiting async_send moves its token in and takes
    // the connection.
    writeQueue_->try_receive([](boost::system::error_code) {});
  } else {
    writing_ = false;
  }
}

asio::awaitable<Error> conn::writeRecord(recType type, std::uint16_t id, std::string_view content) {
  // paddingFor gives at most 7, so eight zeros always cover the padding.
  static constexpr char zeros[8] = {};
  char header[kHeaderLen];
  std::uint8_t padding = paddingFor(content.size());
  encodeHeader(header, type, id, static_cast<std::uint16_t>(content.size()), padding);
  std::array<asio::const_buffer, 3> record = {asio::buffer(header), asio::buffer(content),
                                              asio::buffer(zeros, padding)};

  // A free connection is taken at once, without a round through the queue.
  if (!tryTakeWrites()) {
    if (Error e = co_await waitForWrites()) co_return e;
  }
  auto [ec, n] = co_await asio::async_write(rwc_, record, nothrow);
  // Released on failure too, so that queued writers are not left waiting.
  releaseWrites();
  if (ec) co_return Error(ec.message());
  co_return Error();
}

// MSG_DONTWAIT rather than the socket's write_some: that one, on a socket
// whose non-blocking mode Asio set for itself, waits in poll() for room when
// the socket is full, which would hold the whole loop until the application
// reads.
std::size_t conn::writeAtOnce(const std::array<asio::const_buffer, 3>& pieces, boost::system::error_code& ec) {
  // A closed socket sends nothing and sets no error here; the awaited write that follows reports
  // it.
  if (!rwc_.is_open()) return 0;
  std::array<iovec, 3> iov{};
  std::size_t count = 0;
  for (const asio::const_buffer& piece : pieces) {
    // Empty pieces are skipped, and when all are empty nothing is sent.
    if (piece.size() != 0) iov[count++] = {const_cast<void*>(piece.data()), piece.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  // MSG_NOSIGNAL makes a peer that has gone away give an error instead of raising SIGPIPE.
  ssize_t n = ::sendmsg(rwc_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) return static_cast<std::size_t>(n);
  // A full socket or an interrupted call is not a failure: nothing counts as sent and async_write
  // sends it all.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ec = {errno, boost::system::system_category()};
  return 0;
}

asio::awaitable<Error> conn::writeRecords(std::string_view records, std::string_view more, std::string_view last) {
  std::array<asio::const_buffer, 3> pieces = {asio::buffer(records), asio::buffer(more), asio::buffer(last)};
  if (!tryTakeWrites()) {
    if (Error e = co_await waitForWrites()) co_return e;
  }
  // A request the socket takes whole leaves here, without an operation and
  // a turn of the loop before the reading starts; only the rest waits.
  boost::system::error_code ec;
  std::size_t sent = writeAtOnce(pieces, ec);
  // Only a partial or empty send awaits; an error from sendmsg skips the write and is returned.
  if (!ec && sent < records.size() + more.size() + last.size()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(rwc_, unsent(pieces, sent), nothrow);
  }
  releaseWrites();
  if (ec) co_return Error(ec.message());
  co_return Error();
}

asio::awaitable<Error> conn::writeAbortRequest(std::uint16_t id) {
  co_return co_await writeRecord(typeAbortRequest, id, {});
}

conn::Next conn::nextRecord(RecordParser::Record& out) {
  switch (parser_.next(unread_, out)) {
    case RecordParser::Status::record: return Next::record;
    case RecordParser::Status::badVersion: return Next::ended;
    case RecordParser::Status::needMore: break;
  }
  return Next::needMore;
}

asio::awaitable<bool> conn::readMore() {
  // Every byte read before has been taken (the parser keeps what it still
  // needs), so the buffer may be replaced here.
  if (readBufSize_ == 0 && !spareFirstBuffers().empty()) {
    readBufSize_ = kFirstReadBuffer;
    readBuf_ = std::move(spareFirstBuffers().back());
    spareFirstBuffers().pop_back();
  } else if (readBufSize_ == 0 || (lastReadFilled_ && readBufSize_ < kFullReadBuffer)) {
    readBufSize_ = readBufSize_ == 0 ? kFirstReadBuffer : kFullReadBuffer;
    readBuf_ = std::make_unique_for_overwrite<char[]>(readBufSize_);
  }
  auto [ec, n] = co_await rwc_.async_read_some(asio::buffer(readBuf_.get(), readBufSize_), nothrow);
  // A read of zero bytes counts as the end of the stream.
  if (ec || n == 0) co_return false;
  lastReadFilled_ = n == readBufSize_;
  unread_ = std::string_view(readBuf_.get(), n);
  co_return true;
}

bool conn::outputBuffered() const {
  // A held partial record means the next bytes needed are still on the wire.
  if (parser_.holdsPartialRecord()) return false;
  // Whole records in unread_ are scanned without consuming them; stderr and empty stdout records
  // are stepped over.
  for (std::string_view rest = unread_; rest.size() >= kHeaderLen;) {
    HeaderFields h = decodeHeader(rest.data());
    if (h.version != 1) return true;  // the reading ends there
    if (rest.size() < h.recordSize()) return false;
    if (h.type == typeEndRequest || (h.type == typeStdout && h.contentLength > 0)) return true;
    rest.remove_prefix(h.recordSize());
  }
  return false;
}

Error conn::close() {
  boost::system::error_code ec;
  // The error_code overload reports a failed close instead of throwing.
  if (rwc_.is_open()) rwc_.close(ec);
  return ec ? Error(ec.message()) : Error();
}

// ---- streams ------------------------------------------------------------------

asio::awaitable<Error> streamWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // 70,000 bytes go out as records of 65,535 and 4,465 bytes.
    std::size_t n = std::min(bytes.size(), kMaxContent);
    if (Error e = co_await c_.writeRecord(type_, id_, bytes.substr(0, n))) co_return e;
    bytes.remove_prefix(n);
  }
  co_return Error();
}

asio::awaitable<Error> streamWriter::Close() { co_return co_await c_.writeRecord(type_, id_, {}); }

asio::awaitable<std::pair<std::span<char>, Error>> bufWriter::room() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kMaxContent);
  // The buffer is flushed only when full, so room() never gives an empty span.
  if (size_ == kMaxContent) {
    if (Error e = co_await Flush()) co_return std::pair{std::span<char>(), e};
  }
  co_return std::pair{std::span<char>(buf_.get() + size_, kMaxContent - size_), Error()};
}

asio::awaitable<Error> bufWriter::Flush() {
  if (size_ == 0) co_return Error();
  Error e = co_await out_.Write(std::string_view(buf_.get(), size_));
  // The buffer is emptied even when the write failed; those bytes are not retried.
  size_ = 0;
  co_return e;
}

asio::awaitable<Error> bufWriter::Close() {
  Error flushed = co_await Flush();
  Error closed = co_await out_.Close();
  // The flush's failure wins, since the stream's content was lost first.
  co_return flushed ? flushed : closed;
}

// ---- name-value pairs ---------------------------------------------------------

void appendRecord(std::string& out, recType type, std::uint16_t id, std::string_view content) {
  std::uint8_t padding = paddingFor(content.size());
  encodeHeader(out, type, id, static_cast<std::uint16_t>(content.size()), padding);
  out += content;
  // Content plus padding comes to a multiple of 8.
  out.append(padding, '\0');
}

void appendStream(std::string& out, recType type, std::uint16_t id, std::string_view content) {
  while (!content.empty()) {
    std::size_t n = std::min(content.size(), kMaxContent);
    appendRecord(out, type, id, content.substr(0, n));
    content.remove_prefix(n);
  }
  // The empty record is always appended, so empty content gives just one 8-byte record.
  appendRecord(out, type, id, {});
}

void encodePairs(std::string& out, const std::map<std::string, std::string>& pairs) {
  for (const auto& [name, value] : pairs) AppendParam(out, name, value);
}

}  // namespace detail

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  std::size_t at = out.size();
  // ParamSize counts exactly what PutParam writes, so the pair is written in place after a single
  // resize.
  out.resize(at + ParamSize(name, value));
  PutParam(out.data() + at, name, value);
}
}  // namespace fastcgi
