// Records, streams and name-value pairs on one connection. Private to the
// fastcgi folder.
#pragma once

#include "fastcgi/fastcgi.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace fastcgi::detail {

// Appends a name's or value's length: one byte up to 127, else four bytes,
// big-endian, with bit 31 set.
void encodeSize(std::string& out, std::uint32_t size);

// Appends (or writes into `out`) the 8-byte header of a record carrying
// `contentLength` bytes.
void encodeHeader(std::string& out, std::uint8_t type, std::uint16_t id, std::uint16_t contentLength,
                  std::uint8_t paddingLength);
void encodeHeader(char (&out)[kHeaderLen], std::uint8_t type, std::uint16_t id, std::uint16_t contentLength,
                  std::uint8_t paddingLength);

// (8 - n mod 8) mod 8: content plus padding is a multiple of 8.
inline std::uint8_t paddingFor(std::size_t contentLength) {
  return static_cast<std::uint8_t>((8 - contentLength % 8) % 8);
}

// The connection to the application: whole records out, whole records in.
// Records are never interleaved: a record is sent in one gathered write,
// and writers queue for the connection.
class conn {
 public:
  // Takes the stream over; a moved socket costs some work, so it is moved
  // once, not passed by value.
  explicit conn(Stream&& rwc);
  ~conn();
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  asio::any_io_executor executor() { return rwc_.get_executor(); }

  // `content` is at most 65,535 bytes.
  asio::awaitable<Error> writeRecord(recType type, std::uint16_t id, std::string_view content);
  // Bytes that already are whole records (see appendRecord), in one write:
  // the pieces one after the other.
  asio::awaitable<Error> writeRecords(std::string_view records, std::string_view more = {},
                                      std::string_view last = {});
  asio::awaitable<Error> writeAbortRequest(std::uint16_t id);

  // The next record from the bytes already read, without waiting: `record`
  // (its content valid until the next call), `needMore` (call readMore), or
  // `ended` (a record of another version). Bytes read past a record stay for
  // the next request on this connection.
  enum class Next { record, needMore, ended };
  Next nextRecord(RecordParser::Record& out);
  // Reads what the application sent next; false when the stream ended or
  // failed.
  asio::awaitable<bool> readMore();
  // Whether more standard output, or the end of the request, is already
  // buffered, so that it comes without waiting on the peer.
  bool outputBuffered() const;

  // Closes the connection; pending reads and writes fail at once.
  Error close();

 private:
  using WriteQueue = asio::experimental::channel<void(boost::system::error_code)>;
  // Takes the connection for one write when it is free; otherwise
  // waitForWrites waits until it is, so that the coroutine starts only
  // when needed.
  bool tryTakeWrites();
  asio::awaitable<Error> waitForWrites();
  void releaseWrites();
  // Writes what the socket takes now, never waiting for room; gives the
  // bytes written (none when the socket is full) or sets `ec`.
  std::size_t writeAtOnce(const std::array<asio::const_buffer, 3>& pieces, boost::system::error_code& ec);

  Stream rwc_;
  // A connection carries one request as a rule, so its writers never meet:
  // the flag stands for the lock until a second writer comes, and only then
  // is the queue made (a channel costs two blocks), holding one token for
  // the writer that holds the connection.
  bool writing_ = false;
  std::unique_ptr<WriteQueue> writeQueue_;
  // Reads go into a small buffer first and into a full-sized one only once
  // a read has filled the small one: most answers are a few records, and a
  // 64 KiB block taken and given back per request makes the heap grow and
  // shrink its top (a system call and fresh pages each time).
  static constexpr std::size_t kFirstReadBuffer = 8 * 1024;
  static constexpr std::size_t kFullReadBuffer = 64 * 1024;
  // The small buffer of a connection that ends is kept for the thread's
  // next connection.
  RecordParser parser_;
  std::unique_ptr<char[]> readBuf_;
  std::size_t readBufSize_ = 0;
  bool lastReadFilled_ = false;
  std::string_view unread_;
};

// Writes a stream (params, stdin, data) as records of its type.
class streamWriter {
 public:
  streamWriter(conn& c, recType type, std::uint16_t id) : c_(c), type_(type), id_(id) {}
  // Splits `bytes` into records of at most 65,535 content bytes; stops at
  // the first failed record.
  asio::awaitable<Error> Write(std::string_view bytes);
  // The empty record that ends the stream.
  asio::awaitable<Error> Close();

 private:
  conn& c_;
  recType type_;
  std::uint16_t id_;
};

// A 65,535-byte buffer in front of a streamWriter, so that a stream goes out
// in full records and one shorter last one. The buffer is taken on first use.
class bufWriter {
 public:
  bufWriter(conn& c, recType type, std::uint16_t id) : out_(c, type, id) {}
  // Free room at the end of the buffer, for reading into directly; flushes a
  // full buffer first.
  asio::awaitable<std::pair<std::span<char>, Error>> room();
  void commit(std::size_t n) { size_ += n; }
  asio::awaitable<Error> Flush();
  // Flushes, then ends the stream even when the flush failed (whose failure
  // is then the result).
  asio::awaitable<Error> Close();

 private:
  streamWriter out_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
};

inline bufWriter newWriter(conn& c, recType type, std::uint16_t id) { return bufWriter(c, type, id); }

// Appends one whole record: header, `content` (at most 65,535 bytes), padding.
void appendRecord(std::string& out, recType type, std::uint16_t id, std::string_view content);
// Appends a whole stream: `content` in records of at most 65,535 bytes, then
// the empty record that ends the stream.
void appendStream(std::string& out, recType type, std::uint16_t id, std::string_view content);
// Appends every pair: the two lengths, the name, the value.
void encodePairs(std::string& out, const std::map<std::string, std::string>& pairs);

}  // namespace fastcgi::detail
