// The event loops, the acceptors of every loop, and the TLS handshake with
// its per-handshake certificate choice.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/handover.hpp"
#include "http/connection.hpp"

namespace torvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Engine::Loops {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<bool> drainStarted{false};
  std::atomic<bool> drained{false};
  std::atomic<unsigned> loopsServing{0};
  std::unique_ptr<asio::steady_timer> graceTimer;
};

Engine::Engine(unsigned threads) : loops_(std::make_unique<Loops>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    loops_->contexts.push_back(std::make_unique<asio::io_context>(1));
    loops_->guards.push_back(asio::make_work_guard(*loops_->contexts.back()));
  }
}

Engine::~Engine() = default;

unsigned Engine::size() const { return static_cast<unsigned>(loops_->contexts.size()); }

asio::io_context& Engine::loop(unsigned index) { return *loops_->contexts.at(index); }

namespace {

// Runs a loop until it is stopped. A failure escaping a handler (a callback
// run by a cancellation, say) is logged and the loop goes on: nothing one
// request does may end the process.
void runLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logf("http: unexpected failure in an event loop: %v", e.what());
    } catch (...) {
      logLine("http: unexpected failure in an event loop");
    }
  }
}

}  // namespace

void Engine::run() {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < size(); ++i) {
    threads.emplace_back([this, i] { runLoop(*loops_->contexts[i]); });
  }
  runLoop(*loops_->contexts[0]);
  for (auto& t : threads) t.join();
}

void Engine::stop() {
  for (auto& context : loops_->contexts) context->stop();
}

void Engine::drain(std::chrono::seconds grace) {
  if (loops_->drainStarted.exchange(true)) return;
  loops_->loopsServing = size();
  asio::io_context& first = *loops_->contexts[0];
  asio::post(first, [this, grace, &first] {
    // Past the grace period whatever still runs (WebSockets, long
    // downloads) is cut off.
    loops_->graceTimer = std::make_unique<asio::steady_timer>(first, grace);
    loops_->graceTimer->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      loops_->drained = true;
      stop();
    });
  });
  for (auto& context : loops_->contexts) {
    asio::post(*context, [this, &context] {
      detail::LoopConnections::of(context->get_executor()).beginDrain([this] {
        if (--loops_->loopsServing != 0) return;
        loops_->drained = true;
        stop();
      });
    });
  }
}

bool Engine::drained() const { return loops_->drained; }

namespace detail {

LoopConnections& LoopConnections::of(const asio::any_io_executor& executor) {
  return asio::use_service<LoopConnections>(asio::query(executor, asio::execution::context));
}

void LoopConnections::add(Drainable* connection) {
  if (listed(connection)) return;
  connection->prev_ = nullptr;
  connection->next_ = head_;
  if (head_) head_->prev_ = connection;
  head_ = connection;
  // A connection accepted while draining (queued before the listener
  // closed) serves one request and closes.
  if (draining_) connection->drain();
}

void LoopConnections::remove(Drainable* connection) {
  if (!listed(connection)) return;
  if (connection->prev_) connection->prev_->next_ = connection->next_;
  if (connection->next_) connection->next_->prev_ = connection->prev_;
  if (head_ == connection) head_ = connection->next_;
  connection->prev_ = connection->next_ = nullptr;
  checkEmpty();
}

void LoopConnections::beginDrain(std::function<void()> onEmpty) {
  if (draining_) return;
  draining_ = true;
  onEmpty_ = std::move(onEmpty);
  std::vector<std::function<void()>> listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& closeListener : listeners) closeListener();
  // drain() may end its own connection, which then leaves the list, but no
  // other one; connections added meanwhile come first and drain on arrival.
  for (Drainable* connection = head_; connection != nullptr;) {
    Drainable* next = connection->next_;
    connection->drain();
    connection = next;
  }
  checkEmpty();
}

void LoopConnections::checkEmpty() {
  if (!draining_ || head_ != nullptr || !onEmpty_) return;
  auto onEmpty = std::move(onEmpty_);
  onEmpty_ = nullptr;
  onEmpty();
}

DeadlineSweeper::DeadlineSweeper(const asio::any_io_executor& executor, std::shared_ptr<const ListenerShared> listener)
    : timer_(executor), listener_(std::move(listener)), loopConnections_(LoopConnections::of(executor)) {}

void DeadlineSweeper::add(Deadlined* item) {
  if (listed(item)) return;
  item->prev_ = nullptr;
  item->next_ = head_;
  if (head_) head_->prev_ = item;
  head_ = item;
  arm();
}

void DeadlineSweeper::arm() {
  if (armed_) return;
  armed_ = true;
  timer_.expires_after(kInterval);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->armed_ = false;
    if (!ec) {
      self->sweep();
    } else if (self->head_) {
      self->arm();  // a connection came after the cancellation
    }
  });
}

void DeadlineSweeper::remove(Deadlined* item) {
  if (!listed(item)) return;
  if (item->prev_) item->prev_->next_ = item->next_;
  if (item->next_) item->next_->prev_ = item->prev_;
  if (head_ == item) head_ = item->next_;
  item->prev_ = item->next_ = nullptr;
  // Nothing left to watch: the timer does not keep the loop busy.
  if (!head_ && armed_) timer_.cancel();
}

void DeadlineSweeper::sweep() {
  auto now = std::chrono::steady_clock::now();
  for (Deadlined* item = head_; item != nullptr;) {
    Deadlined* next = item->next_;
    // expire() unlists the item itself, never another one.
    if (item->deadline() <= now) item->expire();
    item = next;
  }
  if (head_) arm();
}

}  // namespace detail

namespace {

struct TlsListener {
  std::shared_ptr<const detail::ListenerShared> shared;
  std::shared_ptr<asio::ssl::context> context;
  std::shared_ptr<detail::DeadlineSweeper> sweeper;
};

// The host name of the server_name extension, or nullptr when the client sent none.
bool readServerName(SSL* ssl, std::string& name) {
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) || len < 5) return false;
  std::size_t listLength = (std::size_t(p[0]) << 8) | p[1];
  if (listLength + 2 != len) return false;
  std::size_t i = 2;
  while (i + 3 <= len) {
    unsigned type = p[i];
    std::size_t nameLength = (std::size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    if (i + nameLength > len) return false;
    if (type == TLSEXT_NAMETYPE_host_name) {
      name.assign(reinterpret_cast<const char*>(p + i), nameLength);
      return !name.empty() && name.find('\0') == std::string::npos;
    }
    i += nameLength;
  }
  return false;
}

int selectCertificateOnHello(SSL* ssl, int* alert, void* arg) {
  auto* selector = static_cast<const CertificateSelector*>(arg);
  std::string name;
  bool haveName = readServerName(ssl, name);
  std::string failure;
  try {
    failure = (*selector)(ssl, haveName ? name.c_str() : nullptr);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "certificate selection failed";
  }
  if (!failure.empty()) {
    auto* text = new std::string(std::move(failure));
    SSL_set_app_data(ssl, text);
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
  const bool offerHttp2 = arg != nullptr;
  static const unsigned char h2[] = {'h', '2'};
  static const unsigned char h11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  const unsigned char* found11 = nullptr;
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    const unsigned char* proto = in + i + 1;
    if (i + 1 + len > inlen) break;
    if (offerHttp2 && len == 2 && std::memcmp(proto, h2, 2) == 0) {
      *out = proto;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    if (len == 8 && std::memcmp(proto, h11, 8) == 0) found11 = proto;
    i += 1 + len;
  }
  if (found11) {
    *out = found11;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::shared_ptr<asio::ssl::context> makeTlsContext(const ListenerConfig& config, Error& error) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, 0);
  if (SSL_CTX_set1_groups_list(native, "P-256:X25519") != 1) {
    error = Error("tls: cannot limit key exchange groups");
    return nullptr;
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_client_hello_cb(native, selectCertificateOnHello, const_cast<CertificateSelector*>(&config.selectCertificate));
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, config.offerHttp2 ? native : nullptr);
  return ctx;
}

// Closes the socket of a handshake that is still running at its deadline.
// Listed in the loop's sweeper only while the handshake runs, so nothing can
// reach the socket once the stream has been handed on.
class HandshakeWatch final : public detail::Deadlined {
 public:
  HandshakeWatch(tcp::socket& socket, std::shared_ptr<detail::DeadlineSweeper> sweeper, std::chrono::seconds limit)
      : socket_(&socket), sweeper_(std::move(sweeper)), deadline_(std::chrono::steady_clock::now() + limit) {
    sweeper_->add(this);
  }
  ~HandshakeWatch() override { end(); }
  HandshakeWatch(const HandshakeWatch&) = delete;
  HandshakeWatch& operator=(const HandshakeWatch&) = delete;

  std::chrono::steady_clock::time_point deadline() const override { return deadline_; }
  void expire() override {
    sweeper_->remove(this);
    expired_ = true;
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
  }
  // Never listed in the loop's connections: the connection the handshake
  // hands on drains by itself.
  void drain() override {}
  bool expired() const { return expired_; }
  void end() {
    socket_ = nullptr;
    sweeper_->remove(this);
  }

 private:
  tcp::socket* socket_;
  std::shared_ptr<detail::DeadlineSweeper> sweeper_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

Task<void> serveTls(tcp::socket socket, TlsListener listener) {
  boost::system::error_code ec;
  detail::CompactEndpoint remote(socket.remote_endpoint(ec));
  detail::CompactEndpoint local(socket.local_endpoint(ec));
  socket.set_option(tcp::no_delay(true), ec);
  detail::TlsSocket stream(std::move(socket), *listener.context);

  // The handshake counts against the read time-out of the first request. The
  // loop's sweeper ends it, like every other time-out: a timer of its own
  // could fire after the handshake had completed and the stream had moved on.
  HandshakeWatch watch(stream.next_layer(), listener.sweeper, listener.shared->config.readTimeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  bool timedOut = watch.expired();
  watch.end();
  SSL* ssl = stream.native_handle();
  if (hec) {
    std::unique_ptr<std::string> reason(static_cast<std::string*>(SSL_get_app_data(ssl)));
    SSL_set_app_data(ssl, nullptr);
    if (hec != asio::error::eof && hec != asio::error::operation_aborted && !timedOut) {
      logf("http: TLS handshake error from %s: %v", remote.text(), reason ? *reason : hec.message());
    }
    co_return;
  }
  const unsigned char* protocol = nullptr;
  unsigned protocolLength = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocolLength);
  if (protocolLength == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    co_await detail::serveHttp2(std::move(stream), listener.shared, remote.text(), local.text());
    co_return;
  }
  detail::serveHttp1Tls(std::move(stream), listener.sweeper, remote, local);
}

bool transientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_reset ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM || ec.value() == EINTR;
}

struct AcceptState {
  std::function<void(Error)> onEnd;
  std::atomic<bool> ended{false};
};

// The loop an acceptor runs on: every loop is an io_context.
asio::io_context& loopContext(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

void serveAccepted(tcp::socket socket, const std::shared_ptr<const detail::ListenerShared>& shared,
                   const std::shared_ptr<asio::ssl::context>& tls, const std::shared_ptr<detail::DeadlineSweeper>& sweeper) {
  auto executor = socket.get_executor();
  detail::spawnGuarded(executor, serveTls(std::move(socket), TlsListener{shared, tls, sweeper}));
}

void serveAccepted(detail::PlainSocket socket, const std::shared_ptr<const detail::ListenerShared>&,
                   const std::shared_ptr<asio::ssl::context>&, const std::shared_ptr<detail::DeadlineSweeper>& sweeper) {
  detail::serveHttp1Plain(std::move(socket), sweeper);
}

// Takes one connection that is already queued and serves it; an error
// (would_block when none is queued) otherwise. Plain connections are
// accepted into the compact socket type they keep for their whole life.
template <class Socket>
boost::system::error_code acceptQueued(tcp::acceptor& acceptor, const std::shared_ptr<const detail::ListenerShared>& shared,
                                       const std::shared_ptr<asio::ssl::context>& tls,
                                       const std::shared_ptr<detail::DeadlineSweeper>& sweeper) {
  Socket socket(loopContext(acceptor.get_executor()));
  boost::system::error_code ec;
  acceptor.accept(socket, ec);
  if (!ec) serveAccepted(std::move(socket), shared, tls, sweeper);
  return ec;
}

// Waits for the next connection and serves it.
template <class Socket>
Task<boost::system::error_code> acceptNext(tcp::acceptor& acceptor, const std::shared_ptr<const detail::ListenerShared>& shared,
                                           const std::shared_ptr<asio::ssl::context>& tls,
                                           const std::shared_ptr<detail::DeadlineSweeper>& sweeper) {
  Socket socket(loopContext(acceptor.get_executor()));
  auto [ec] = co_await acceptor.async_accept(socket, kTuple);
  if (!ec) serveAccepted(std::move(socket), shared, tls, sweeper);
  co_return ec;
}

// Stops a listener without refusing what the kernel has already queued for
// it: those connections are taken and served (one request each), then the
// acceptor closes. Another process listening on the same port (a successor
// started on reload) takes every later connection.
void closeListener(const std::shared_ptr<tcp::acceptor>& acceptor, const std::shared_ptr<const detail::ListenerShared>& shared,
                   const std::shared_ptr<asio::ssl::context>& tls, const std::shared_ptr<detail::DeadlineSweeper>& sweeper) {
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  while (!ec) {
    ec = tls ? acceptQueued<tcp::socket>(*acceptor, shared, tls, sweeper)
             : acceptQueued<detail::PlainSocket>(*acceptor, shared, tls, sweeper);
  }
  // A successor may hold this socket too. Closing a descriptor takes it out
  // of the loop's epoll set only once no process holds the socket any more,
  // so it is taken out first; otherwise this loop would go on being woken
  // for connections that the successor takes.
  int fd = acceptor->release(ec);
  if (ec) {
    acceptor->close(ec);
  } else {
    ::close(fd);
  }
}

Task<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const detail::ListenerShared> shared,
                      std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<AcceptState> state) {
  auto executor = co_await asio::this_coro::executor;
  auto sweeper = std::make_shared<detail::DeadlineSweeper>(executor, shared);
  detail::LoopConnections& loopConnections = detail::LoopConnections::of(executor);
  loopConnections.addListener([acceptor, shared, tls, sweeper] { closeListener(acceptor, shared, tls, sweeper); });
  std::chrono::milliseconds backoff{0};
  for (;;) {
    boost::system::error_code ec = tls ? co_await acceptNext<tcp::socket>(*acceptor, shared, tls, sweeper)
                                       : co_await acceptNext<detail::PlainSocket>(*acceptor, shared, tls, sweeper);
    if (ec && loopConnections.draining()) co_return;  // closed on purpose
    if (ec) {
      if (transientAcceptError(ec)) {
        // Out of descriptors or a connection gone before it was taken: wait a
        // little and go on, as a busy server must.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        asio::steady_timer pause(executor, backoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
      if (!state->ended.exchange(true) && state->onEnd) state->onEnd(Error("accept tcp " + shared->config.name + ": " + ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
  }
}

Error bindAcceptor(tcp::acceptor& acceptor, const ListenerConfig& config) {
  boost::system::error_code ec;
  auto describe = [&](const char* step) {
    return Error("listen tcp " + config.name + ": " + step + ": " + ec.message());
  };
  tcp::endpoint endpoint;
  if (config.loopbackOnly) {
    endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), config.port);
    acceptor.open(tcp::v4(), ec);
  } else {
    endpoint = tcp::endpoint(tcp::v6(), config.port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), config.port);
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return describe("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  int one = 1;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  acceptor.bind(endpoint, ec);
  if (ec) return describe("bind");
  acceptor.listen(4096, ec);
  if (ec) return describe("listen");
  return Error();
}

// Serves a listening socket that the server which started this process
// handed over; the connections queued on it are served here.
Error adoptAcceptor(tcp::acceptor& acceptor, int fd, const ListenerConfig& config) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  if (!ec) return Error();
  ::close(fd);
  return Error("listen tcp " + config.name + ": handed-over socket: " + ec.message());
}

}  // namespace

Error listen(Engine& engine, const ListenerConfig& config, Handler handler, std::function<void(Error)> onEnd) {
  auto shared = std::make_shared<detail::ListenerShared>(detail::ListenerShared{config, std::move(handler)});
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls) {
    Error e;
    tls = makeTlsContext(shared->config, e);
    if (!tls) return e;
  }
  // Every loop gets its own acceptor on the same port; the kernel spreads
  // new connections over them. The sockets a predecessor handed over come
  // first, so that nothing queued on them is lost; a loop may get more than
  // one when the predecessor ran more loops.
  std::vector<int> handedOver = takeHandedOverListeners(config.port);
  std::size_t count = std::max<std::size_t>(engine.size(), handedOver.size());
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  for (std::size_t i = 0; i < count; ++i) {
    auto acceptor = std::make_shared<tcp::acceptor>(engine.loop(i % engine.size()));
    Error e = i < handedOver.size() ? adoptAcceptor(*acceptor, handedOver[i], config) : bindAcceptor(*acceptor, config);
    if (e) {
      for (std::size_t j = i + 1; j < handedOver.size(); ++j) ::close(handedOver[j]);
      return e;
    }
    acceptors.push_back(acceptor);
  }
  auto state = std::make_shared<AcceptState>();
  state->onEnd = std::move(onEnd);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    detail::spawnGuarded(engine.loop(i % engine.size()).get_executor(), acceptLoop(acceptors[i], shared, tls, state));
  }
  return Error();
}

}  // namespace torvane::http
