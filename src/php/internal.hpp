// Private to the php folder: the pieces proxyPHP is made of.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fastcgi/fastcgi.hpp"
#include "http/http.hpp"

namespace torvane::php::detail {

// The pool's socket for a PHP version and an owner: the owner's own socket
// when it exists, else the version's shared one. The view is valid until the
// thread's next call.
std::string_view poolSocket(std::string_view socketDirSetting, std::string_view version, std::string_view owner);

// A socket path (first) and its client factory (second).
using PoolClients = std::pair<const std::string, fastcgi::ClientFactory>;

// The one factory per socket path, made on first use and kept for the life
// of the process (so the reference, path included, stays valid).
const PoolClients& clientFactoryFor(std::string_view socket);

// A name and its value.
using Param = std::pair<std::string_view, std::string_view>;

// CGI parameters gathered in one text buffer, so that a request's rows cost
// a few allocations rather than two strings and a tree node each; a block
// that is cleared and filled again reuses its memory. Rows go out sorted by
// name; a name set twice keeps its last value.
class ParamBlock {
 public:
  ParamBlock();
  void set(std::string_view name, std::string_view value);
  // For a row written in pieces: append its name to what startName gives,
  // then its value to what startValue gives.
  std::string& startName();
  std::string& startValue();
  // The rows as FastCGI name-value pairs, together with `preset`: rows
  // known in advance, sorted by name, each name once, which need no sorting
  // of their own. A row of the block replaces the preset row of its name.
  std::string encode(std::span<const Param> preset = {});
  // The same, written over `into`, whose room it reuses.
  void encodeInto(std::string& into, std::span<const Param> preset = {});
  // The same in two steps, for rows written around them: sorts the rows
  // and gives the room the encoding takes at most; then writes it at `at`
  // and gives its end.
  std::size_t prepareEncoding(std::span<const Param> preset);
  char* putEncoded(char* at, std::span<const Param> preset) const;
  // Forgets the rows, keeping the memory of a usual request's.
  void clear();

 private:
  static constexpr std::size_t kExpectedBytes = 2048;
  static constexpr std::size_t kExpectedRows = 48;
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  struct Row {
    std::size_t name, nameSize, value, valueSize;
    std::size_t order;    // when it was set
    std::uint64_t key;    // the name's first eight bytes, big-endian, zero-padded
  };
  void endRow();
  std::string_view nameOf(const Row& row) const;
  std::string_view valueOf(const Row& row) const;
  bool replacedByNext(std::size_t i) const;

  std::string text_;
  std::vector<Row> rows_;
  bool open_ = false;
};

// Whether the path starts with "/" and has no empty, "." or ".." segment
// and no "/" at its end: cleaning it, or "/" in front of it, changes nothing.
bool isCleanRootedPath(std::string_view path);

// The script's file: the document root and the cleaned script path.
std::string scriptFilenameOf(std::string_view documentRoot, std::string_view scriptPath);
// The same, written over `into`, whose room it reuses.
void writeScriptFilename(std::string& into, std::string_view documentRoot, std::string_view scriptPath);

// The CGI parameters of a request, encoded as FastCGI name-value pairs.
// `scriptFilename` is scriptFilenameOf(documentRoot, scriptPath);
// `contentLength` is the value CONTENT_LENGTH carries (the header's, or the
// length of a body read ahead).
std::string buildParams(const http::Request& r, std::string_view documentRoot, std::string_view scriptPath,
                        std::string_view scriptFilename, std::string_view contentLength);
// The same, written over `into`, whose room it reuses.
void writeParams(std::string& into, const http::Request& r, std::string_view documentRoot,
                 std::string_view scriptPath, std::string_view scriptFilename, std::string_view contentLength);

// Whether a script that resolves through symbolic links still lies inside
// the document root or, for owners other than root, the owner's home. A
// script that does not resolve is left to the pool to report.
bool scriptConfined(const std::string& scriptFilename, std::string_view documentRoot, std::string_view owner);

// ---- adapting the HTTP request and response to the FastCGI client ----------

// What the body source saw, for the decision after the exchange.
struct BodyOutcome {
  bool tooLarge = false;
};

// Streams the request body to the pool as the client sends it.
class StreamedBody final : public fastcgi::BodySource {
 public:
  StreamedBody(http::Request& r, std::shared_ptr<BodyOutcome> outcome) : r_(r), outcome_(std::move(outcome)) {}
  boost::asio::awaitable<ReadResult> read(std::span<char> into) override;

 private:
  http::Request& r_;
  std::shared_ptr<BodyOutcome> outcome_;
};

// A body read ahead in full: in memory up to a threshold, then in an unlinked
// temporary file. Used when the client did not announce the length. The file
// is written on the blocking pool, a slice of up to kMemoryLimit at a time, so
// that a slow disk never holds the event loop.
class SpooledBody final : public fastcgi::BodySource {
 public:
  static constexpr std::size_t kMemoryLimit = 1024 * 1024;
  // Gives the descriptor of a new file that has no name; -1 on failure.
  using FileOpener = std::function<int()>;

  SpooledBody();
  explicit SpooledBody(FileOpener openFile) : openFile_(std::move(openFile)) {}
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody() override;

  http::Task<Error> append(std::string_view bytes);
  // Writes out what is still held back; call once after the last append.
  http::Task<Error> finish();
  std::uint64_t size() const { return size_; }

  boost::asio::awaitable<ReadResult> read(std::span<char> into) override;

 private:
  http::Task<Error> writeHeldBytes();

  FileOpener openFile_;
  std::string memory_;  // the whole body until it outgrows kMemoryLimit, then the slice not yet written
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
};

struct SpoolResult {
  std::shared_ptr<SpooledBody> body;
  Error error;
  bool tooLarge = false;      // the body went over the request's limit
  bool storageFailed = false;  // the temporary file failed, not the client
};

// Reads the whole body (within the request's body limit) into `body`, or a
// new SpooledBody when none is given.
http::Task<SpoolResult> spoolBody(http::Request& r, std::shared_ptr<SpooledBody> body = nullptr);

// Writes the pool's answer through the server's response writer. `body` is
// the outcome of a body streamed meanwhile, or none.
class WriterSink final : public fastcgi::ResponseSink {
 public:
  WriterSink(http::ResponseWriter& w, std::shared_ptr<const BodyOutcome> body) : w_(w), body_(std::move(body)) {}
  void addHeader(std::string_view name, std::string_view value) override { w_.header().add(name, value); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  boost::asio::awaitable<fastcgi::Error> write(std::string_view bytes) override;
  boost::asio::awaitable<fastcgi::Error> flush() override;

 private:
  http::ResponseWriter& w_;
  std::shared_ptr<const BodyOutcome> body_;
};

// The request's cancellation as the FastCGI client sees it, for an exchange
// on the request's own thread.
std::shared_ptr<fastcgi::CancelSignal> cancelSignalOf(http::Request& r);

}  // namespace torvane::php::detail
