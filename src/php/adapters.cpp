// The server's request and response writer as the FastCGI client's body
// source, response sink and cancellation.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "php/internal.hpp"

namespace torvane::php::detail {

using ReadResult = fastcgi::BodySource::ReadResult;

// ---- the body as it arrives --------------------------------------------------

boost::asio::awaitable<ReadResult> StreamedBody::read(std::span<char> into) {
  http::BodyRead got = co_await r_.readBody(into);
  if (got.error) {
    if (got.error.message() == http::kBodyTooLarge) outcome_->tooLarge = true;
    co_return ReadResult{0, false, fastcgi::Error(got.error.message())};
  }
  co_return ReadResult{got.bytes, got.bytes == 0, {}};
}

// ---- the body read ahead -------------------------------------------------------

namespace {

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// A file that has no name and disappears with its descriptor.
int openAnonymousFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = (dir / "torvane-body-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("write request body");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Runs on the blocking pool; the slice lives in this coroutine's frame.
boost::asio::awaitable<Error> writeSliceOnPool(int fd, std::string slice) { co_return writeAll(fd, slice); }

// The descriptor, or -1 and the failure's text (errno is the pool thread's).
boost::asio::awaitable<std::pair<int, Error>> openOnPool(SpooledBody::FileOpener open) {
  int fd = open();
  co_return std::pair{fd, fd < 0 ? systemError("open request body file") : Error()};
}

}  // namespace

SpooledBody::SpooledBody() : openFile_(openAnonymousFile) {}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

http::Task<Error> SpooledBody::writeHeldBytes() {
  if (fd_ < 0) {
    auto [fd, failed] =
        co_await boost::asio::co_spawn(blockingPool(), openOnPool(openFile_), boost::asio::use_awaitable);
    if (failed) co_return failed;
    fd_ = fd;
  }
  std::string slice;
  slice.swap(memory_);
  co_return co_await boost::asio::co_spawn(blockingPool(), writeSliceOnPool(fd_, std::move(slice)),
                                           boost::asio::use_awaitable);
}

http::Task<Error> SpooledBody::append(std::string_view bytes) {
  // Past the threshold the held bytes go to the file whenever they would
  // outgrow it again.
  if (memory_.size() + bytes.size() > kMemoryLimit) {
    if (Error e = co_await writeHeldBytes()) co_return e;
  }
  size_ += bytes.size();
  memory_.append(bytes);
  co_return Error();
}

http::Task<Error> SpooledBody::finish() {
  if (fd_ < 0 || memory_.empty()) co_return Error();
  co_return co_await writeHeldBytes();
}

boost::asio::awaitable<ReadResult> SpooledBody::read(std::span<char> into) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset_));
  if (want == 0) co_return ReadResult{0, true, {}};
  if (fd_ < 0) {
    std::copy_n(memory_.data() + offset_, want, into.data());
  } else {
    ssize_t n;
    do {
      n = ::pread(fd_, into.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) co_return ReadResult{0, false, fastcgi::Error(systemError("read request body file").message())};
    want = static_cast<std::size_t>(n);
  }
  offset_ += want;
  co_return ReadResult{want, offset_ == size_, {}};
}

http::Task<SpoolResult> spoolBody(http::Request& r, std::shared_ptr<SpooledBody> body) {
  SpoolResult result;
  result.body = body ? std::move(body) : std::make_shared<SpooledBody>();
  auto buffer = std::make_unique<char[]>(64 * 1024);
  for (;;) {
    http::BodyRead got = co_await r.readBody(std::span<char>(buffer.get(), 64 * 1024));
    if (got.error) {
      result.tooLarge = got.error.message() == http::kBodyTooLarge;
      result.error = got.error;
      co_return result;
    }
    Error stored;
    if (got.bytes == 0) {
      stored = co_await result.body->finish();
    } else {
      stored = co_await result.body->append(std::string_view(buffer.get(), got.bytes));
    }
    if (stored) {
      result.error = stored;
      result.storageFailed = true;
      co_return result;
    }
    if (got.bytes == 0) co_return result;
  }
}

// ---- the answer ------------------------------------------------------------------

boost::asio::awaitable<fastcgi::Error> WriterSink::write(std::string_view bytes) {
  // Once the body went over the limit, the answer to the truncated body must
  // not reach the client; the caller answers 413 instead.
  if (body_ && body_->tooLarge && !w_.headSent()) co_return fastcgi::Error(std::string(http::kBodyTooLarge));
  Error e = co_await w_.write(bytes);
  co_return e ? fastcgi::Error(e.message()) : fastcgi::Error();
}

boost::asio::awaitable<fastcgi::Error> WriterSink::flush() {
  Error e = co_await w_.flush();
  co_return e ? fastcgi::Error(e.message()) : fastcgi::Error();
}

// ---- cancellation ----------------------------------------------------------------

namespace {

template <class T>
using Recycled = boost::asio::recycling_allocator<T>;

// The request's cancellation relayed to the FastCGI client. The request, its
// cancellation and the exchange all live on the connection's thread, so the
// relay fires there and its subscriptions are made and dropped there: it
// needs neither the lock nor the weak references with which a
// fastcgi::CancelFlag serves any thread.
class CancelRelay final : public fastcgi::CancelSignal, public std::enable_shared_from_this<CancelRelay> {
 public:
  Subscription subscribe(std::function<void()> callback) override;
  void cancel();

 private:
  // One subscription; dropping its last reference withdraws the callback.
  // It holds the relay, so that the relay is there to withdraw it from.
  struct Listener {
    Listener(std::shared_ptr<CancelRelay> to, std::function<void()> run)
        : relay(std::move(to)), callback(std::move(run)) {}
    ~Listener() { relay->forget(this); }
    std::shared_ptr<CancelRelay> relay;
    std::function<void()> callback;
  };
  void forget(const Listener* listener);

  bool canceled_ = false;
  // A request is subscribed to once as a rule: the first listener is kept
  // here, the others in the list.
  Listener* first_ = nullptr;
  std::vector<Listener*> others_;
};

fastcgi::CancelSignal::Subscription CancelRelay::subscribe(std::function<void()> callback) {
  if (canceled_) {
    callback();
    return nullptr;
  }
  auto listener = std::allocate_shared<Listener>(Recycled<Listener>(), shared_from_this(), std::move(callback));
  if (first_ == nullptr) {
    first_ = listener.get();
  } else {
    others_.push_back(listener.get());
  }
  return listener;
}

void CancelRelay::cancel() {
  if (canceled_) return;
  canceled_ = true;
  // A callback never calls back into the signal, so the list holds still.
  if (first_ != nullptr) first_->callback();
  for (Listener* listener : others_) listener->callback();
}

void CancelRelay::forget(const Listener* listener) {
  if (first_ == listener) {
    first_ = nullptr;
  } else {
    std::erase(others_, listener);
  }
}

}  // namespace

std::shared_ptr<fastcgi::CancelSignal> cancelSignalOf(http::Request& r) {
  // Made for every request: its block is recycled on the thread.
  auto relay = std::allocate_shared<CancelRelay>(Recycled<CancelRelay>());
  r.cancellation().onCancel([relay] { relay->cancel(); });
  return relay;
}

}  // namespace torvane::php::detail
