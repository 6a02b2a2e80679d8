// The outgoing HTTP/1.1 client: one pool of kept-alive connections per
// upstream, shared by every event loop; a connection is only ever used on the
// loop that opened it. Beast finds the pieces of the answers and our parser
// stores them; the framing of requests and every deadline are ours.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>

#include "http/buffered_parser.hpp"
#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/wire_rules.hpp"

namespace torvane::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = Clock::time_point::max();
// An upstream's answer head may be this large; more is refused.
constexpr std::uint32_t kResponseHeaderLimit = 1 << 20;

struct Upstream {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // as written in the URL
  std::string target;     // path and query
  std::string key() const { return std::string(tls ? "https://" : "http://") + address(); }
  std::string address() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

Error parseUpstream(std::string_view url, Upstream& out) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error(format("parse %q: %s", url, parsed.error().message()));
  std::string scheme = toLower(parsed->scheme());
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return Error(format("unsupported protocol scheme %q", scheme));
  }
  out.host = parsed->host_address();
  if (out.host.empty()) return Error(format("http: no Host in request URL %q", url));
  out.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.authority = parsed->encoded_authority();
  if (auto at = out.authority.rfind('@'); at != std::string::npos) out.authority.erase(0, at + 1);
  out.target = parsed->encoded_path();
  if (out.target.empty()) out.target = "/";
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return Error();
}

bool isIpLiteral(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::execution_context* contextOf(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

// Field names and values that could not be sent as they are: a line break or
// NUL would split or end the head, and a name must be a token.
Error checkFields(const Header& header) {
  for (const Header::Field& f : header.fields()) {
    if (!detail::validFieldName(f.key)) return Error(format("net/http: invalid header field name %q", f.key));
    if (f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error(format("net/http: invalid header field value for %q", f.key));
    }
  }
  return Error();
}

bool framingField(std::string_view key) {
  return equalsIgnoreCase(key, "Host") || equalsIgnoreCase(key, "Content-Length") ||
         equalsIgnoreCase(key, "Transfer-Encoding");
}

bool methodExpectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::string requestHead(const ClientRequest& request, const Upstream& upstream, bool chunked) {
  std::string head;
  head.reserve(256);
  head.append(request.method).append(" ").append(upstream.target).append(" HTTP/1.1\r\n");
  std::string_view host = request.header.get("Host");
  head.append("Host: ").append(host.empty() ? std::string_view(upstream.authority) : host).append("\r\n");
  for (const Header::Field& f : request.header.fields()) {
    if (framingField(f.key)) continue;
    head.append(f.key).append(": ").append(f.value).append("\r\n");
  }
  if (request.bodySource) {
    if (chunked) {
      head.append("Transfer-Encoding: chunked\r\n");
    } else {
      head.append("Content-Length: ").append(std::to_string(request.contentLength)).append("\r\n");
    }
  } else if (!request.body.empty() || methodExpectsBody(request.method)) {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  head.append("\r\n");
  return head;
}

// A connection to one upstream, plain or TLS.
struct Conn {
  Conn(const asio::any_io_executor& executor, ssl::context& tlsContext, bool tls)
      : plain(executor), tls(tls), context(contextOf(executor)) {
    if (tls) secure.emplace(executor, tlsContext);
  }

  // A TLS stream holds its own record buffers and TLS state, some 40 KiB:
  // only connections to https upstreams have one, plain ones use `plain`.
  tcp::socket plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  bool tls;
  asio::execution_context* context;
  std::string key;
  beast::flat_buffer buffer;  // bytes read past what was parsed
  Clock::time_point idleSince;

  tcp::socket& socket() { return secure ? secure->next_layer() : plain; }
  void close() {
    ErrorCode ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
  // Whether a pooled connection may still be used: an idle upstream sends
  // nothing, so readable bytes or the end of the stream mean it is gone.
  bool stillOpen() {
    if (!socket().is_open()) return false;
    char byte;
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  Task<ErrorCode> writeAll(std::string_view data) {
    auto buffer = asio::buffer(data.data(), data.size());
    auto [ec, n] = tls ? co_await asio::async_write(*secure, buffer, kTuple)
                       : co_await asio::async_write(socket(), buffer, kTuple);
    co_return ec;
  }
  Task<std::pair<ErrorCode, std::size_t>> readSome(std::span<char> into) {
    auto buffer = asio::buffer(into.data(), into.size());
    auto [ec, n] = tls ? co_await secure->async_read_some(buffer, kTuple)
                       : co_await socket().async_read_some(buffer, kTuple);
    co_return std::pair{ec, n};
  }
};

// Beast's own response parser keeps fields in a container that throws on a
// value over 64 KiB, inside a completion handler where nothing could catch
// it, and stores each field once more before it is copied into the answer.
// This one fills the answer's fields directly.
class ResponseParser final : public detail::BufferedParser<false> {
 public:
  ResponseParser() : BufferedParser(kResponseHeaderLimit) {}

  int status = 0;
  std::string reason;
  Header header;

 private:
  void on_request_impl(bhttp::verb, StringView, StringView, int, ErrorCode&) override {}
  void on_response_impl(int code, StringView text, int, ErrorCode&) override {
    status = code;
    reason.assign(text.data(), text.size());
  }
  void on_field_impl(bhttp::field, StringView name, StringView value, ErrorCode& ec) override {
    if (!chargeField(name, value, ec)) return;
    header.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
};

Task<ErrorCode> readHeader(Conn& conn, ResponseParser& parser) {
  auto [ec, n] = conn.tls ? co_await bhttp::async_read_header(*conn.secure, conn.buffer, parser, kTuple)
                          : co_await bhttp::async_read_header(conn.socket(), conn.buffer, parser, kTuple);
  co_return ec;
}

Task<ErrorCode> readSomeBody(Conn& conn, ResponseParser& parser) {
  auto [ec, n] = conn.tls ? co_await bhttp::async_read_some(*conn.secure, conn.buffer, parser, kTuple)
                          : co_await bhttp::async_read_some(conn.socket(), conn.buffer, parser, kTuple);
  co_return ec;
}

bool staleConnectionSign(const ErrorCode& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

// ---- the pool ----------------------------------------------------------------------

namespace {

struct Pool {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle;

  // Takes the pooled connections of a loop that is going away; they are
  // closed by the caller while the loop still exists.
  std::vector<std::unique_ptr<Conn>> takeAllOf(asio::execution_context* context) {
    std::vector<std::unique_ptr<Conn>> out;
    std::lock_guard lock(mutex);
    for (auto& [key, list] : idle) {
      for (auto it = list.begin(); it != list.end();) {
        if ((*it)->context == context) {
          out.push_back(std::move(*it));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
    }
    return out;
  }
};

// Lives in every loop that opened a pooled connection: when the loop shuts
// down, its connections leave the pools, which outlive it.
class PoolWatcher : public asio::execution_context::service {
 public:
  using key_type = PoolWatcher;
  static inline asio::execution_context::id id;
  explicit PoolWatcher(asio::execution_context& context) : service(context) {}

  void watch(const std::shared_ptr<Pool>& pool) {
    std::lock_guard lock(mutex_);
    for (auto& p : pools_) {
      if (p.lock() == pool) return;
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (auto& weak : pools) {
      if (auto pool = weak.lock()) {
        for (auto& conn : pool->takeAllOf(&context())) conn->close();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

}  // namespace

struct HttpClient::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), tlsContext(ssl::context::tls_client) {
    ErrorCode ignored;
    tlsContext.set_default_verify_paths(ignored);
    if (!options.extraRootsFile.empty()) tlsContext.load_verify_file(options.extraRootsFile, ignored);
    tlsContext.set_verify_mode(ssl::verify_peer);
    tlsContext.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1);
  }

  ~Impl() {
    std::lock_guard lock(pool->mutex);
    for (auto& [key, list] : pool->idle) {
      for (auto& conn : list) conn->close();
    }
    pool->idle.clear();
  }

  std::unique_ptr<Conn> takeIdle(const std::string& key, asio::execution_context* context) {
    std::vector<std::unique_ptr<Conn>> expired;
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(pool->mutex);
      auto it = pool->idle.find(key);
      if (it == pool->idle.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      // The most recently used first: it is the least likely to have been closed.
      for (auto conn = list.rbegin(); conn != list.rend();) {
        if ((*conn)->context != context) {
          ++conn;
          continue;
        }
        std::unique_ptr<Conn> candidate = std::move(*conn);
        conn = decltype(conn)(list.erase(std::next(conn).base()));
        if (now - candidate->idleSince < options.idleTimeout && candidate->stillOpen()) {
          found = std::move(candidate);
          break;
        }
        expired.push_back(std::move(candidate));
      }
    }
    for (auto& conn : expired) conn->close();
    return found;
  }

  void putIdle(std::unique_ptr<Conn> conn) {
    asio::use_service<PoolWatcher>(*conn->context).watch(pool);
    conn->idleSince = Clock::now();
    std::unique_ptr<Conn> surplus;
    {
      std::lock_guard lock(pool->mutex);
      auto& list = pool->idle[conn->key];
      list.push_back(std::move(conn));
      if (list.size() > options.maxIdlePerUpstream) {
        surplus = std::move(list.front());
        list.pop_front();
      }
    }
    // Another loop's connection is closed by that loop's next look at the
    // pool rather than from here; only one of ours is closed at once.
    if (surplus) surplus->close();
  }

  std::size_t idleCount() const {
    std::lock_guard lock(pool->mutex);
    std::size_t n = 0;
    for (auto& [key, list] : pool->idle) n += list.size();
    return n;
  }

  ClientOptions options;
  ssl::context tlsContext;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

// ---- one exchange ------------------------------------------------------------------

namespace detail {

struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(const asio::any_io_executor& executor, HttpClient::Impl& client)
      : client(client), deadline(executor), uploadEnded(executor) {}

  HttpClient::Impl& client;
  std::unique_ptr<Conn> conn;
  std::optional<ResponseParser> parser;
  std::string address;  // "host:port" for failure texts
  asio::steady_timer deadline;
  bool timedOut = false;
  asio::steady_timer uploadEnded;
  bool uploading = false;
  bool uploadFailed = false;
  bool upgraded = false;
  bool bodyDone = false;
  Error bodyError;
  bool closed = false;

  // Closes the connection when `at` passes, which ends whatever waits on it.
  void armDeadline(Clock::time_point at) {
    if (at == kNever) {
      deadline.cancel();
      return;
    }
    deadline.expires_at(at);
    deadline.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self || !self->conn) return;
      self->timedOut = true;
      self->conn->close();
    });
  }

  Error failure(std::string_view doing, const ErrorCode& ec) const {
    if (timedOut) return Error(format("%s %s: i/o timeout", doing, address));
    return Error(format("%s %s: %s", doing, address, ec.message()));
  }

  void shut() {
    deadline.cancel();
    if (conn) conn->close();
  }

  Task<void> waitForUpload() {
    while (uploading) {
      uploadEnded.expires_at(kNever);
      co_await uploadEnded.async_wait(kTuple);
    }
  }
};

}  // namespace detail

namespace {

using detail::Exchange;

Task<std::pair<std::unique_ptr<Conn>, Error>> dial(HttpClient::Impl& client, const Upstream& upstream,
                                                   Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Conn>(executor, client.tlsContext, upstream.tls);
  conn->key = upstream.key();
  const std::string address = upstream.address();
  asio::steady_timer timer(executor);
  bool timedOut = false;
  std::optional<tcp::resolver> resolver;
  timer.expires_at(deadline);
  timer.async_wait([&](ErrorCode ec) {
    if (ec) return;
    timedOut = true;
    if (resolver) resolver->cancel();
    conn->close();
  });
  auto fail = [&](std::string_view what, const ErrorCode& ec) {
    timer.cancel();
    return std::pair{std::unique_ptr<Conn>(), Error(format("%s %s: %s", what, address,
                                                           timedOut ? std::string("i/o timeout") : ec.message()))};
  };

  std::vector<tcp::endpoint> endpoints;
  if (isIpLiteral(upstream.host)) {
    endpoints.emplace_back(asio::ip::make_address(upstream.host), static_cast<std::uint16_t>(std::stoi(upstream.port)));
  } else {
    // The resolver does its blocking look-up on a thread of its own.
    resolver.emplace(executor);
    auto [ec, results] = co_await resolver->async_resolve(upstream.host, upstream.port, kTuple);
    if (ec || timedOut) {
      auto result = fail("dial tcp: lookup", ec ? ec : asio::error::timed_out);
      co_await asio::post(executor, asio::use_awaitable);  // lets the cancelled timer's handler run first
      co_return result;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [ec, endpoint] = co_await asio::async_connect(conn->socket(), endpoints, kTuple);
  if (ec || timedOut) {
    auto result = fail("dial tcp", ec ? ec : asio::error::timed_out);
    co_await asio::post(executor, asio::use_awaitable);
    co_return result;
  }
  conn->socket().set_option(tcp::no_delay(true));
  if (upstream.tls) {
    if (!isIpLiteral(upstream.host)) SSL_set_tlsext_host_name(conn->secure->native_handle(), upstream.host.c_str());
    conn->secure->set_verify_callback(ssl::host_name_verification(upstream.host));
    auto [hec] = co_await conn->secure->async_handshake(ssl::stream_base::client, kTuple);
    if (hec || timedOut) {
      auto result = fail("tls handshake with", hec ? hec : asio::error::timed_out);
      co_await asio::post(executor, asio::use_awaitable);
      co_return result;
    }
  }
  timer.cancel();
  co_await asio::post(executor, asio::use_awaitable);
  co_return std::pair{std::move(conn), Error()};
}

// Streams the request body up; chunked when its length is unknown. A body
// that fails to arrive closes the connection, so that the upstream never
// takes a cut body for a whole one.
Task<void> upload(std::shared_ptr<Exchange> x, BodySource* source, bool chunked) {
  BufferPool::Buffer buffer = syncBufferPool().get();
  char* data = reinterpret_cast<char*>(buffer.get());
  for (;;) {
    BodyRead piece = co_await source->read(std::span<char>(data, kCopyBufferSize));
    if (piece.error) {
      x->uploadFailed = true;
      if (x->conn) x->conn->close();
      break;
    }
    if (!x->conn || !x->conn->socket().is_open()) {
      x->uploadFailed = true;
      break;
    }
    if (piece.bytes == 0) {
      if (chunked && co_await x->conn->writeAll("0\r\n\r\n")) x->uploadFailed = true;
      break;
    }
    std::string_view bytes(data, piece.bytes);
    if (chunked) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes);
      if (co_await x->conn->writeAll(std::string_view(size, n)) || co_await x->conn->writeAll(bytes) ||
          co_await x->conn->writeAll("\r\n")) {
        x->uploadFailed = true;
        break;
      }
    } else if (co_await x->conn->writeAll(bytes)) {
      x->uploadFailed = true;
      break;
    }
  }
  syncBufferPool().put(std::move(buffer));
  x->uploading = false;
  x->uploadEnded.cancel();
}

void takeHead(ResponseParser& parser, ClientResponse& response) {
  response.status = parser.status;
  response.reason = std::move(parser.reason);
  response.header = std::move(parser.header);
  if (auto length = parser.content_length()) response.contentLength = static_cast<std::int64_t>(*length);
}

}  // namespace

// ---- the client --------------------------------------------------------------------

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

std::size_t HttpClient::idleConnections() const { return impl_->idleCount(); }

Task<ClientResult> HttpClient::send(ClientRequest request) {
  Upstream upstream;
  if (Error e = parseUpstream(request.url, upstream)) co_return ClientResult{nullptr, e};
  if (Error e = checkFields(request.header)) co_return ClientResult{nullptr, e};
  if (request.method.empty() || !detail::validFieldName(request.method)) {
    co_return ClientResult{nullptr, Error(format("net/http: invalid method %q", request.method))};
  }
  auto executor = co_await asio::this_coro::executor;
  const Clock::time_point start = Clock::now();
  const Clock::time_point overall = request.timeout.count() > 0 ? start + request.timeout : kNever;
  const Clock::time_point headDeadline =
      request.headerTimeout.count() > 0 ? std::min(overall, start + request.headerTimeout) : overall;
  const bool chunked = request.bodySource && request.contentLength < 0;
  std::string head = requestHead(request, upstream, chunked);
  if (!request.bodySource) head += request.body;
  // A kept connection the upstream closed meanwhile is noticed only on use;
  // a request without a streamed body is then sent once more on a new one.
  const bool canRetry = request.bodySource == nullptr &&
                        (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS");

  for (int attempt = 0;; ++attempt) {
    auto x = std::make_shared<Exchange>(executor, *impl_);
    x->address = upstream.address();
    x->conn = impl_->takeIdle(upstream.key(), contextOf(executor));
    const bool reused = x->conn != nullptr;
    if (!reused) {
      auto [conn, error] = co_await dial(*impl_, upstream, std::min(overall, Clock::now() + impl_->options.dialTimeout));
      if (error) co_return ClientResult{nullptr, error};
      x->conn = std::move(conn);
    }
    x->armDeadline(headDeadline);
    if (ErrorCode ec = co_await x->conn->writeAll(head)) {
      x->shut();
      if (reused && canRetry && attempt == 0 && !x->timedOut) continue;
      co_return ClientResult{nullptr, x->failure("write tcp", ec)};
    }
    if (request.bodySource) {
      x->uploading = true;
      detail::spawnGuarded(executor, upload(x, request.bodySource, chunked));
    }
    ErrorCode ec;
    for (;;) {
      x->parser.emplace();
      x->parser->header_limit(kResponseHeaderLimit);
      x->parser->body_limit(boost::none);
      if (request.method == "HEAD") x->parser->skip(true);
      ec = co_await readHeader(*x->conn, *x->parser);
      if (ec) break;
      int status = x->parser->status;
      if (status >= 200 || status == 101) break;
      // An interim answer (100 Continue, 103) is passed over.
    }
    if (ec) {
      x->shut();
      co_await x->waitForUpload();
      if (reused && canRetry && attempt == 0 && !x->timedOut && staleConnectionSign(ec)) continue;
      if (ec == bhttp::error::header_limit) {
        co_return ClientResult{nullptr, Error(format("net/http: server response headers exceeded %d bytes",
                                                     static_cast<long long>(kResponseHeaderLimit)))};
      }
      if (ec == bhttp::error::end_of_stream) {
        co_return ClientResult{nullptr, Error(format("read %s: EOF", x->address))};
      }
      co_return ClientResult{nullptr, x->failure(std::string_view(ec.category().name()) == "beast.http" ? "malformed HTTP response from"
                                                                                          : "read tcp",
                                                 ec)};
    }
    x->armDeadline(overall);
    auto response = std::make_unique<ClientResponse>(x);
    takeHead(*x->parser, *response);
    if (response->status == 101) x->upgraded = true;
    co_return ClientResult{std::move(response), Error()};
  }
}

Task<FetchResult> HttpClient::fetch(ClientRequest request, std::size_t maxBody) {
  FetchResult result;
  ClientResult sent = co_await send(std::move(request));
  if (sent.error) {
    result.error = sent.error;
    co_return result;
  }
  auto [body, error] = co_await sent.response->readAll(maxBody);
  co_await sent.response->close();
  result.status = sent.response->status;
  result.header = std::move(sent.response->header);
  result.body = std::move(body);
  result.error = error;
  co_return result;
}

HttpClient& outgoingClient() {
  // Never destroyed: connections may still be in use while the process exits.
  static HttpClient* client = new HttpClient();
  return *client;
}

// ---- the answer --------------------------------------------------------------------

ClientResponse::ClientResponse(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}

ClientResponse::~ClientResponse() {
  if (!exchange_->closed) cancel();
}

void ClientResponse::cancel() { exchange_->shut(); }

Task<BodyRead> ClientResponse::readBody(std::span<char> into) {
  Exchange& x = *exchange_;
  if (into.empty()) co_return BodyRead{};
  if (x.upgraded) {
    if (x.conn->buffer.size() > 0) {
      std::size_t n = asio::buffer_copy(asio::buffer(into.data(), into.size()), x.conn->buffer.data());
      x.conn->buffer.consume(n);
      co_return BodyRead{n, {}};
    }
    auto [ec, n] = co_await x.conn->readSome(into);
    if (ec == asio::error::eof) co_return BodyRead{};
    if (ec) co_return BodyRead{0, x.failure("read tcp", ec)};
    co_return BodyRead{n, {}};
  }
  if (x.bodyError) co_return BodyRead{0, x.bodyError};
  for (;;) {
    if (x.bodyDone || x.parser->is_done()) {
      x.bodyDone = true;
      co_return BodyRead{};
    }
    x.parser->setBodyBuffer(into);
    // The read buffer grows to the caller's piece, so that a large body comes
    // in reads of that size rather than the few hundred bytes left after the head.
    x.conn->buffer.reserve(into.size());
    ErrorCode ec = co_await readSomeBody(*x.conn, *x.parser);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = x.parser->bodyBytes();
    if (ec) {
      x.bodyError = ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream
                        ? Error(x.timedOut ? format("read %s: i/o timeout", x.address) : "unexpected EOF")
                        : x.failure("read tcp", ec);
      x.shut();
      // What arrived before the failure is still handed over; the failure
      // comes with the next read.
      if (got > 0) co_return BodyRead{got, {}};
      co_return BodyRead{0, x.bodyError};
    }
    if (got > 0) co_return BodyRead{got, {}};
  }
}

Task<std::pair<std::string, Error>> ClientResponse::readAll(std::size_t maxBytes) {
  std::string out;
  std::vector<char> buffer(16384);
  for (;;) {
    BodyRead piece = co_await readBody(buffer);
    if (piece.error) co_return std::pair{std::move(out), piece.error};
    if (piece.bytes == 0) break;
    if (out.size() + piece.bytes > maxBytes) {
      cancel();
      co_return std::pair{std::move(out), Error(format("http: response body larger than %d bytes",
                                                        static_cast<long long>(maxBytes)))};
    }
    out.append(buffer.data(), piece.bytes);
  }
  co_return std::pair{std::move(out), Error()};
}

Task<Error> ClientResponse::writeRaw(std::string_view data) {
  Exchange& x = *exchange_;
  if (!x.upgraded) co_return Error("http: writeRaw before a protocol switch");
  if (ErrorCode ec = co_await x.conn->writeAll(data)) co_return x.failure("write tcp", ec);
  co_return Error();
}

Task<void> ClientResponse::close() {
  Exchange& x = *exchange_;
  if (x.closed) co_return;
  x.closed = true;
  // An upload still running when the answer has ended means the upstream
  // answered before taking the whole body; the connection cannot be reused.
  bool reusable = !x.upgraded && x.bodyDone && !x.bodyError && !x.timedOut && !x.uploading &&
                  x.parser->keep_alive() && x.conn->buffer.size() == 0 && x.conn->socket().is_open();
  if (!reusable) x.shut();
  co_await x.waitForUpload();
  x.deadline.cancel();
  if (reusable && !x.uploadFailed) {
    x.client.putIdle(std::move(x.conn));
  } else if (x.conn) {
    x.conn->close();
  }
}

}  // namespace torvane::http
