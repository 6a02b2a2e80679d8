// The HTTP layer: one small model of requests and responses that handlers
// see the same way for every protocol, the listeners that feed it, and the
// helpers with the usual web-server semantics built on it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core.hpp"

struct ssl_st;  // OpenSSL's SSL, kept out of this header

namespace boost::asio {
class io_context;
}

struct stat;  // <sys/stat.h>

namespace torvane::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- headers -----------------------------------------------------------------

// Header fields with canonical keys ("x-real-ip" is kept as "X-Real-Ip") and
// any number of values per key, in arrival order. Look-ups ignore case.
class Header {
 public:
  // Keys most requests and answers carry, recognised once when a field is
  // added so that the code writing a head tells them apart without reading
  // their text. The connection-specific keys come first, together.
  enum class Known : std::uint8_t {
    none,
    connection,
    keepAlive,
    proxyConnection,
    transferEncoding,
    upgrade,
    date,
    server,
    contentType,
    contentLength,
    // Others (content-range, host, user-agent, ...) have no names here:
    // only their number is ever needed.
  };
  struct Field {
    std::string key;
    std::string value;
    Known known = Known::none;
  };

  Header() = default;
  Header(const Header& other) : fields_(other.fields().begin(), other.fields().end()), live_(fields_.size()) {}
  Header(Header&& other) noexcept : fields_(std::move(other.fields_)), live_(std::exchange(other.live_, 0)) {}
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;

  static std::string canonicalKey(std::string_view key);
  // The key of a field with a known key, in lower case (as HTTP/2 sends
  // names); empty for Known::none.
  static std::string_view lowerCaseKey(Known key);
  static bool connectionSpecific(Known key) { return key >= Known::connection && key <= Known::upgrade; }

  // The first value of the key, or empty text.
  std::string_view get(std::string_view key) const;
  std::vector<std::string_view> values(std::string_view key) const;
  bool has(std::string_view key) const;
  void set(std::string_view key, std::string_view value);  // replaces every value
  void add(std::string_view key, std::string_view value);
  void del(std::string_view key);
  void clear();
  std::span<const Field> fields() const { return {fields_.data(), live_}; }
  // How many fields the header holds room for, in use or not.
  std::size_t room() const { return fields_.capacity(); }

 private:
  // The fields in use come first, in order; the ones behind them were taken
  // out and keep the room of their texts, so that the fields added next
  // cost no allocation: a header reused from one exchange to the next stops
  // allocating once warm, and a field is reused where it lies.
  std::vector<Field> fields_;
  std::size_t live_ = 0;
};

// ---- requests ----------------------------------------------------------------

struct BodyRead {
  std::size_t bytes = 0;  // 0 without an error means the body has ended
  Error error;
};

// Where a request body comes from; each protocol supplies its own.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<BodyRead> read(std::span<char> into) = 0;
};

// Set when the client is gone (connection closed, time-out, stream reset);
// long exchanges with back-ends watch it to end promptly.
class Cancellation {
 public:
  bool cancelled() const { return cancelled_; }
  // Runs the callback once, on the connection's thread, when cancelled.
  void onCancel(std::function<void()> callback);
  void cancel();

 private:
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

inline constexpr std::string_view kBodyTooLarge = "request body too large";

class Request {
 public:
  Request() = default;
  // A request that takes over the cancellation of a finished one, renewed
  // as reset() renews it, rather than allocating its own (a fresh one when
  // none is given or another holder still has it).
  explicit Request(std::shared_ptr<Cancellation> previous);

  std::string method;
  std::string requestUri;  // the request target exactly as sent
  std::string path;        // decoded path without the query
  std::string rawPath;     // the path as sent, still encoded
  std::string rawQuery;    // without "?"
  std::string proto;       // "HTTP/1.1", "HTTP/2.0"
  Header header;
  std::string host;        // the Host header, or the :authority of HTTP/2
  std::string remoteAddr;  // "ip:port" of the peer, IPv6 in brackets
  std::string localAddr;   // "ip:port" on which the connection was accepted
  bool tls = false;
  std::int64_t contentLength = -1;  // -1 when unknown (chunked, or no header on HTTP/2)

  // Reads the next piece of the body. Past the limit set by limitBody the
  // read fails with kBodyTooLarge and the connection closes after the answer.
  Task<BodyRead> readBody(std::span<char> into);
  // Reads and drops the rest of the body, up to maxBytes; true when it ended.
  Task<bool> discardBody(std::uint64_t maxBytes);
  void limitBody(std::uint64_t maxBytes) { limit_ = maxBytes; }
  std::uint64_t bodyLimit() const { return limit_; }
  bool bodyLimitExceeded() const { return limitExceeded_; }
  bool bodyEnded() const { return bodyEnded_; }

  Cancellation& cancellation() { return *cancel_; }
  std::shared_ptr<Cancellation> sharedCancellation() { return cancel_; }

  // Used by the protocol code that builds the request.
  void attachBody(BodySource* source) { body_ = source; }
  // Empties the request for the next one on the same thread, keeping the
  // room of its texts and fields; the cancellation is renewed unless nothing
  // else holds it.
  void reset();

 private:
  BodySource* body_ = nullptr;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t consumed_ = 0;
  bool limitExceeded_ = false;
  bool bodyEnded_ = false;
  std::shared_ptr<Cancellation> cancel_ = std::make_shared<Cancellation>();
};

// ---- responses ---------------------------------------------------------------

// A connection taken over from the HTTP layer (WebSocket pass-through).
class HijackedConnection {
 public:
  virtual ~HijackedConnection() = default;
  virtual Task<BodyRead> readSome(std::span<char> into) = 0;
  virtual Task<Error> writeAll(std::string_view data) = 0;
  virtual void close() = 0;
  std::string buffered;  // bytes the client sent after the request head, not yet read
};

struct HijackResult {
  std::unique_ptr<HijackedConnection> connection;
  Error error;
};

inline constexpr std::string_view kHijackNotSupported = "http: hijacking not supported on this connection";

// What every handler and response filter writes to. Semantics:
// an implicit 200 at the first write; "Content-Type" sniffed from the first
// bytes when none was set; "Content-Length" when the handler finished after a
// small body, chunked otherwise; a "Date" header; no body on HEAD, 1xx, 204
// and 304 whatever is written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Records the status; the head goes out with the first flush or large write.
  // Later calls are ignored.
  virtual void writeHeader(int status) = 0;
  virtual Task<Error> write(std::string_view data) = 0;
  virtual Task<Error> flush() = 0;
  // Sends length bytes of an open file from offset. The default reads the file
  // in pieces and writes them; plain connections send it with sendfile.
  virtual Task<Error> sendFile(int fd, std::uint64_t offset, std::uint64_t length);
  virtual int status() const = 0;            // 0 before writeHeader
  virtual bool headSent() const = 0;         // the head is on the wire; the status is final
  // Drops an unsent head and buffered body so that an error answer can replace
  // them; false when the head already went out.
  virtual bool discardUnsent() = 0;
  // Ends the exchange without completing the body, so that no client takes a
  // truncated body for a whole one.
  virtual void abort() = 0;
  virtual Task<HijackResult> hijack();
  // Finishing step of a filter; the protocol's own writer is finished by the server.
  virtual Task<void> finish() { co_return; }
};

// Writes the standard error answer: the status, "Content-Type"
// "text/plain; charset=utf-8", "X-Content-Type-Options" "nosniff", no
// inherited "Content-Length", and the text followed by a line feed.
Task<void> replyError(ResponseWriter& w, int status, std::string_view text);
// Writes a plain-text answer with the exact body given (no line feed added).
Task<void> replyText(ResponseWriter& w, int status, std::string_view body);
// The standard redirect: "Location" (non-ASCII percent-encoded), the status,
// and for GET a short HTML body linking to the target.
Task<void> redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

std::string_view statusText(int status);
// The WHATWG MIME sniffing rules over the first 512 bytes.
std::string_view sniffContentType(std::string_view data);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

// Percent-decoding of a path; false for a malformed escape.
bool decodePath(std::string_view raw, std::string& out);
// "host:port" split as the standard network library does it; false on failure.
bool splitHostPort(std::string_view address, std::string& host, std::string& port);
// The same into views of the address, without copies.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port);

// ---- serving -----------------------------------------------------------------

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Picks a certificate for a handshake from the server name the client sent
// (nullptr when none). Returns empty on success, else the failure's text,
// which ends the handshake.
using CertificateSelector = std::function<std::string(ssl_st* ssl, const char* serverName)>;

struct ListenerConfig {
  std::string name;  // for log lines, ":80"
  std::uint16_t port = 0;
  bool loopbackOnly = false;
  std::chrono::seconds readTimeout{15};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{60};
  std::size_t headerLimit = 1 << 20;
  bool tls = false;
  CertificateSelector selectCertificate;  // with tls
  bool offerHttp2 = false;                // with tls: ALPN "h2" before "http/1.1"; see enableHttp2
};

// Makes a TLS listener offer HTTP/2 (ALPN "h2", then "http/1.1"), with
// nghttp2's default settings but the listener's header limit. On failure the
// listener is left on HTTP/1.1 and the reason is returned.
Error enableHttp2(ListenerConfig& config);

// One event loop per thread; connections stay on the loop that accepted them.
class Engine {
 public:
  explicit Engine(unsigned threads);
  ~Engine();
  unsigned size() const;
  boost::asio::io_context& loop(unsigned index);
  // Runs every loop on its own thread, the last on the calling one; returns
  // only when all loops have stopped.
  void run();
  // Stops every loop; run() returns once they have. Safe from any thread.
  void stop();
  // Ends serving gracefully; safe from any thread. Every listener stops
  // accepting at once, HTTP/1.1 connections answer the request in progress
  // with "Connection: close" and idle ones close, HTTP/2 connections get a
  // GOAWAY and finish their streams. The loops stop when no connection is
  // left, or after `grace` whatever still runs.
  void drain(std::chrono::seconds grace);
  // Whether run() returned because a drain finished.
  bool drained() const;

 private:
  struct Loops;
  std::unique_ptr<Loops> loops_;
};

// Binds the listener on every loop of the engine and serves it there. A bind
// failure is returned at once; a later failure of accepting is reported to
// onEnd (once), after which the listener is closed.
Error listen(Engine& engine, const ListenerConfig& config, Handler handler,
             std::function<void(Error)> onEnd);

// The number of processors this process may run on.
unsigned usableProcessors();

// ---- file sending ------------------------------------------------------------

// Where a file may really lie for it to be sent or listed. Unconfined: anywhere.
// Confined: the real path of the opened object (read from its descriptor, so
// a symbolic link swapped in after the open changes nothing) must be one of
// `allowedRoots` or lie below one of them. Roots are clean absolute paths.
struct FileAccessPolicy {
  bool confined = false;
  std::vector<std::string> allowedRoots;
};

// Whether the object open on fd lies where the policy allows.
bool openFileAllowed(int fd, const FileAccessPolicy& policy);

// Answers the request with the file at `path` by the usual rules for static
// files: a ".." segment in the request path gives 400 "invalid URL path"; a
// request path ending in "/index.html" is redirected (301) to "./"; open
// failures give 404, 403 or 500; "Content-Type" from the extension (unless
// already set) or sniffed; "Last-Modified" with If-Modified-Since,
// If-Unmodified-Since, If-Match, If-None-Match and If-Range (304, 412); byte
// ranges (206, multipart/byteranges, 416 "bytes */size"); HEAD without body.
// Only regular files are sent; the bytes are never held in memory whole.
Task<void> serveFile(ResponseWriter& w, const Request& r, const std::string& path,
                     const FileAccessPolicy& policy = {});
// The same for a file the caller has already opened (read-only, non-blocking)
// and keeps open until this returns; `path` names it for the content type.
Task<void> serveOpenFile(ResponseWriter& w, const Request& r, int fd, std::string_view path,
                         const FileAccessPolicy& policy = {});
// The same again when the caller has also read the descriptor's status.
Task<void> serveOpenFile(ResponseWriter& w, const Request& r, int fd, const struct stat& info, std::string_view path,
                         const FileAccessPolicy& policy = {});

// The content type for a file-name extension ("css" or ".css", any case):
// the common web types built in, then the system table "/etc/mime.types";
// text types carry "; charset=utf-8". Empty when unknown.
std::string_view contentTypeByExtension(std::string_view extension);

// ---- outgoing requests -------------------------------------------------------

// One request to an upstream HTTP/1.1 server ("http://" or "https://" URL).
struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute, with path and query as they go on the wire
  // Sent as given, in order. "Host" here replaces the URL's authority on the
  // wire; "Content-Length" and "Transfer-Encoding" are the client's own.
  Header header;
  std::string body;                   // sent when bodySource is null
  BodySource* bodySource = nullptr;   // streamed up while the answer comes back
  std::int64_t contentLength = -1;    // of bodySource; -1 sends it chunked
  std::chrono::milliseconds timeout{0};        // the whole exchange; 0: none
  std::chrono::milliseconds headerTimeout{0};  // until the answer's head; 0: none
};

namespace detail {
struct Exchange;
}

// The upstream's answer; its body is read in pieces. A 101 answer turns the
// connection into a raw byte stream both ways (readBody, writeRaw).
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<detail::Exchange> exchange);
  ~ClientResponse();  // like cancel(), unless close() ran
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status = 0;
  std::string reason;
  Header header;
  std::int64_t contentLength = -1;  // -1 when the answer declares none

  // The next piece of the body; 0 bytes without an error is its end. A body
  // cut short fails.
  Task<BodyRead> readBody(std::span<char> into);
  // The whole body, failing past maxBytes.
  Task<std::pair<std::string, Error>> readAll(std::size_t maxBytes);
  // After a 101 only: bytes to the upstream.
  Task<Error> writeRaw(std::string_view data);
  // Closes the connection at once; pending reads and writes fail.
  void cancel();
  // Ends the exchange and waits for the request body's upload to stop; a
  // connection whose answer was read whole goes back to the pool. Must be
  // awaited before the request's bodySource goes away.
  Task<void> close();

 private:
  std::shared_ptr<detail::Exchange> exchange_;
};

struct ClientResult {
  std::unique_ptr<ClientResponse> response;
  Error error;
};

// A whole answer read into memory.
struct FetchResult {
  int status = 0;
  Header header;
  std::string body;
  Error error;
};

struct ClientOptions {
  std::chrono::milliseconds dialTimeout{10000};   // resolving, connecting and the TLS handshake
  std::chrono::milliseconds idleTimeout{90000};   // an unused pooled connection is closed after this
  std::size_t maxIdlePerUpstream = 64;
  std::string extraRootsFile;  // PEM roots trusted beside the system's (tests)
};

// The outgoing HTTP/1.1 client: TLS verified against the system's roots for
// the upstream's host name (with SNI), a keep-alive pool per upstream, name
// resolution off the event loop. Exchanges run on the awaiting coroutine's
// executor, which must run one handler at a time; the pool is shared by all.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the answer's head has arrived (interim
  // 1xx answers other than 101 are skipped); the body, if any, goes on
  // being sent.
  Task<ClientResult> send(ClientRequest request);
  // send() and readAll() in one.
  Task<FetchResult> fetch(ClientRequest request, std::size_t maxBody = 16 << 20);
  // Idle connections in the pool (all upstreams).
  std::size_t idleConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The one client of the server.
HttpClient& outgoingClient();

}  // namespace torvane::http
