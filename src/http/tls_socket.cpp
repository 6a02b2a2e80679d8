#include "http/tls_socket.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

namespace torvane::http::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

struct TlsCore {
  SSL* ssl = nullptr;
  int fd = -1;
  asio::detail::reactor* reactor = nullptr;  // the socket's, looked up at the first wait
  // What the socket said when OpenSSL's last call could not read or write
  // it; OpenSSL itself is only told to try again, so that the end of the
  // stream reaches the connection as it is rather than as a fatal alert
  // sent to a client that has gone.
  ErrorCode readFailure;
  ErrorCode writeFailure;
};

void TlsCoreDelete::operator()(TlsCore* core) const {
  SSL_free(core->ssl);
  delete core;
}

namespace {

int socketRead(BIO* bio, char* out, int size) {
  auto* core = static_cast<TlsCore*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(core->fd, out, static_cast<std::size_t>(size), 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      core->readFailure = asio::error::eof;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      core->readFailure = ErrorCode(errno, asio::error::get_system_category());
    }
    BIO_set_retry_read(bio);
    return -1;
  }
}

int socketWrite(BIO* bio, const char* in, int size) {
  auto* core = static_cast<TlsCore*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    // MSG_NOSIGNAL: a client that has gone is an error here, not a signal.
    ssize_t n = ::send(core->fd, in, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      core->writeFailure = ErrorCode(errno, asio::error::get_system_category());
    }
    BIO_set_retry_write(bio);
    return -1;
  }
}

long socketControl(BIO*, int command, long, void*) {
  // Every write goes straight to the socket: there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never changed; every connection of every loop shares it.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "torvane socket");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, socketRead);
    BIO_meth_set_write(m, socketWrite);
    BIO_meth_set_ctrl(m, socketControl);
    BIO_meth_set_create(m, socketCreate);
    return m;
  }();
  return method;
}

// Reaches the reactor's view of a socket, which Asio keeps in a protected
// member of the socket.
struct SocketInternals : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) { return (socket.*&SocketInternals::impl_).get_implementation(); }
};

int clampToInt(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// The end of the stream is only an orderly one after the client's close_notify.
ErrorCode endOfStream(SSL* ssl, ErrorCode failure) {
  if (failure == asio::error::eof && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return asio::ssl::error::stream_truncated;
  }
  return failure;
}

}  // namespace

TlsSocket::TlsSocket(tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), core_(new TlsCore) {
  core_->ssl = SSL_new(context.native_handle());
  core_->fd = socket_.native_handle();
  ErrorCode ignored;
  socket_.native_non_blocking(true, ignored);
  BIO_METHOD* method = socketMethod();
  BIO* bio = core_->ssl && method ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    // Without OpenSSL's objects the handshake fails at once, like any
    // handshake that cannot go on.
    SSL_free(core_->ssl);
    core_->ssl = nullptr;
    return;
  }
  BIO_set_data(bio, core_.get());
  SSL_set_bio(core_->ssl, bio, bio);
  SSL_set_accept_state(core_->ssl);
  SSL_set_mode(core_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A record is read with one call rather than its header and body apart.
  SSL_set_read_ahead(core_->ssl, 1);
}

SSL* TlsSocket::native_handle() { return core_->ssl; }

asio::detail::reactor& TlsSocket::reactor() {
  if (core_->reactor == nullptr) {
    core_->reactor = &asio::use_service<asio::detail::reactor>(asio::query(socket_.get_executor(), asio::execution::context));
  }
  return *core_->reactor;
}

void TlsSocket::submit(asio::detail::reactor_op* op, bool writeSide, bool continuation) {
  auto& implementation = SocketInternals::of(socket_);
  // A closed socket has no reactor data: the reactor then ends the
  // operation with bad_descriptor.
  reactor().start_op(writeSide ? asio::detail::reactor::write_op : asio::detail::reactor::read_op, implementation.socket_,
                     implementation.reactor_data_, op, continuation, true);
}

std::size_t TlsSocket::read_ready(void* into, std::size_t size, ErrorCode& error) {
  Attempt read = attempt(Step::kRead, into, size);
  error = read.next == Attempt::Next::kDone ? read.error : ErrorCode();
  return read.bytes;
}

TlsSocket::Attempt TlsSocket::attempt(Step step, void* data, std::size_t size) {
  using Next = Attempt::Next;
  // A closed socket's number may already belong to another connection.
  if (!socket_.is_open()) return {Next::kDone, asio::error::bad_descriptor, 0};
  SSL* ssl = core_->ssl;
  if (ssl == nullptr) return {Next::kDone, asio::error::no_memory, 0};
  if ((step == Step::kRead || step == Step::kWrite) && size == 0) return {Next::kDone, ErrorCode(), 0};
  core_->readFailure.clear();
  core_->writeFailure.clear();
  // A failure some other call left on this thread's error queue would read
  // as this call's own. The queue is nearly always empty, which a look
  // tells for a fraction of what emptying its every slot costs.
  if (ERR_peek_error() != 0) ERR_clear_error();
  int result = 0;
  switch (step) {
    case Step::kHandshake:
      result = SSL_accept(ssl);
      break;
    case Step::kPeek: {
      // Decrypts the next record into OpenSSL's own buffer, where the read
      // that follows takes it from.
      char first;
      result = SSL_peek(ssl, &first, 1);
      break;
    }
    case Step::kRead:
      result = SSL_read(ssl, data, clampToInt(size));
      break;
    case Step::kWrite:
      result = SSL_write(ssl, data, clampToInt(size));
      break;
    case Step::kShutdown:
      // The first call sends close_notify; the second waits for the client's.
      result = SSL_shutdown(ssl);
      if (result == 0) result = SSL_shutdown(ssl);
      break;
  }
  int status = SSL_get_error(ssl, result);
  std::size_t bytes = result > 0 && (step == Step::kRead || step == Step::kWrite) ? static_cast<std::size_t>(result) : 0;
  switch (status) {
    case SSL_ERROR_NONE:
      return {Next::kDone, ErrorCode(), bytes};
    case SSL_ERROR_WANT_READ:
      if (core_->readFailure) return {Next::kDone, endOfStream(ssl, core_->readFailure), 0};
      return {Next::kWaitRead, ErrorCode(), 0};
    case SSL_ERROR_WANT_WRITE:
      if (core_->writeFailure) return {Next::kDone, core_->writeFailure, 0};
      return {Next::kWaitWrite, ErrorCode(), 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Next::kDone, asio::error::eof, 0};
    case SSL_ERROR_SSL:
      return {Next::kDone, ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), 0};
    case SSL_ERROR_SYSCALL:
      if (auto queued = static_cast<int>(ERR_get_error()); queued != 0) {
        return {Next::kDone, ErrorCode(queued, asio::error::get_ssl_category()), 0};
      }
      return {Next::kDone, asio::ssl::error::unspecified_system_error, 0};
    default:
      return {Next::kDone, asio::ssl::error::unexpected_result, 0};
  }
}

}  // namespace torvane::http::detail
