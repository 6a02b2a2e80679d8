// One PHP request: pool choice, the FastCGI exchange, and what its failures
// become.
#include "core/core.hpp"
#include "core/log_parts.hpp"
#include "core/thread_spares.hpp"
#include "php/internal.hpp"
#include "php/php.hpp"

namespace torvane::php {
namespace {

using namespace detail;

constexpr std::string_view kDefaultVersion = "7.4";

void logStderr(std::string_view scriptPath, const fastcgi::StderrText& errors) {
  if (errors.text.empty() && errors.dropped == 0) return;
  if (errors.dropped == 0) {
    logf("[CORE] PHP stderr for %s: %s", scriptPath, errors.text);
  } else {
    logf("[CORE] PHP stderr for %s: %s (%d more bytes dropped)", scriptPath, errors.text, errors.dropped);
  }
}

// Replaces whatever is still unsent with an error answer; a response whose
// head already went out can only be cut off, so that no client takes it for
// a whole one.
http::Task<void> replaceOrAbort(http::ResponseWriter& w, int status, std::string_view text) {
  if (!w.headSent() && w.discardUnsent()) {
    co_await http::replyError(w, status, text);
  } else {
    w.abort();
  }
}

// What a failed exchange becomes on the client's side.
http::Task<void> answerFailure(http::ResponseWriter& w, std::string_view scriptPath, const fastcgi::Error& failed) {
  if (failed.kind() != fastcgi::Failure::canceled) {
    logf("[CORE] PHP response write error for %s: %v", scriptPath, failed.message());
  }
  switch (failed.kind()) {
    case fastcgi::Failure::badHeaders:  // the 500 has been set
      co_return;
    case fastcgi::Failure::badStatus:
      co_await http::replyError(w, 502, "Bad Gateway");
      co_return;
    case fastcgi::Failure::truncated:
    case fastcgi::Failure::other:
      co_await replaceOrAbort(w, 502, "Bad Gateway");
      co_return;
    default:  // the client is gone or cannot be written to
      w.abort();
  }
}

// The body the pool gets, and the CONTENT_LENGTH that describes it. A body
// of unannounced length is read ahead, because PHP reads only as many bytes
// as CONTENT_LENGTH announces.
struct PreparedBody {
  std::shared_ptr<fastcgi::BodySource> source;
  // What a body streamed during the exchange turns out to be; none for a
  // body that is not.
  std::shared_ptr<BodyOutcome> outcome;
  std::string contentLength;
  Error error;
  bool tooLarge = false;
  bool storageFailed = false;
};

// For a request with a body (or one that may have one): a request without
// sends only the end of the standard input.
http::Task<PreparedBody> prepareBody(http::Request& r) {
  PreparedBody prepared;
  // An announced body over the site's limit is refused before a pool worker
  // is taken: the script would otherwise run on a cut-off body.
  if (r.contentLength > 0 && static_cast<std::uint64_t>(r.contentLength) > r.bodyLimit()) {
    prepared.tooLarge = true;
    co_return prepared;
  }
  if (r.contentLength > 0) {
    prepared.outcome = std::make_shared<BodyOutcome>();
    prepared.source = std::make_shared<StreamedBody>(r, prepared.outcome);
    prepared.contentLength = r.header.get("Content-Length");
    co_return prepared;
  }
  SpoolResult spooled = co_await spoolBody(r);
  prepared.tooLarge = spooled.tooLarge;
  prepared.error = spooled.error;
  prepared.storageFailed = spooled.storageFailed;
  if (spooled.body->size() > 0) prepared.contentLength = std::to_string(spooled.body->size());
  prepared.source = std::move(spooled.body);
  co_return prepared;
}

http::Task<void> runExchange(http::ResponseWriter& w, http::Request& r, fastcgi::Client& client,
                             const std::string& socket, std::string_view documentRoot, std::string_view scriptPath,
                             std::string_view scriptFilename, PreparedBody body) {
  fastcgi::Request request = fastcgi::NewRequest(std::move(body.source), cancelSignalOf(r));
  request.KeepConnection = false;  // the connection is closed after this one exchange
  writeParams(request.EncodedParams, r, documentRoot, scriptPath, scriptFilename, body.contentLength);
  auto [pipe, refused] = client.Do(std::move(request));
  if (refused) {
    logf("[CORE] FastCGI error: %v, socket: %s", refused.message(), socket);
    co_await http::replyText(w, 503, "PHP-FPM execution error");
    co_return;
  }

  WriterSink sink(w, body.outcome);
  fastcgi::StderrText errors;
  fastcgi::Error failed = co_await pipe.WriteTo(sink, errors);
  if (body.outcome && body.outcome->tooLarge && !w.headSent() && w.discardUnsent()) {
    co_await http::replyError(w, 413, "Request Entity Too Large");
  } else if (failed) {
    co_await answerFailure(w, scriptPath, failed);
  }
  logStderr(scriptPath, errors);
}

}  // namespace

http::Task<void> proxyPHP(http::ResponseWriter& w, http::Request& r, const store::DomainRecord& record,
                          std::string_view documentRoot, std::string_view scriptPath) {
  std::string_view version = record.PHPVersion.empty() ? kDefaultVersion : std::string_view(record.PHPVersion);
  const PoolClients& pool = clientFactoryFor(poolSocket(config().PhpSocketDir, version, record.Owner));
  const std::string& socket = pool.first;
  logJoined({"[CORE] Proxying PHP: ", scriptPath, " (DocRoot: ", documentRoot, ") to ", socket});

  PooledPathText scriptFilenameText;
  const std::string& scriptFilename = scriptFilenameText.item;
  writeScriptFilename(scriptFilenameText.item, documentRoot, scriptPath);
  // Refused like a static file whose real path lies outside the site.
  if (!scriptConfined(scriptFilename, documentRoot, record.Owner)) {
    co_await http::replyError(w, 403, "403 Forbidden");
    co_return;
  }

  // A body of unknown length is read before a pool worker is taken. Most
  // requests have none, and need no coroutine to find that out.
  PreparedBody body;
  if (r.contentLength == 0) {
    body.contentLength = r.header.get("Content-Length");
  } else {
    body = co_await prepareBody(r);
  }
  if (body.tooLarge) {
    // The client is still sending: take what it sends up to the limit, as
    // for a body that outgrows it, so that it reads the answer instead of a
    // reset connection.
    co_await r.discardBody(r.bodyLimit());
    co_await http::replyError(w, 413, "Request Entity Too Large");
    co_return;
  }
  if (body.storageFailed) {
    logf("[CORE] PHP stderr for %s: %s", scriptPath, body.error.message());
    co_await http::replyError(w, 500, "Internal Server Error");
    co_return;
  }
  if (body.error) {  // the client went away while sending
    w.abort();
    co_return;
  }

  auto [client, dialFailed] = co_await pool.second();
  if (dialFailed || !client) {
    logf("[CORE] PHP-FPM Dial error: %v", dialFailed.message());
    co_await http::replyText(w, 503, "PHP-FPM not available");
    co_return;
  }
  co_await runExchange(w, r, *client, socket, documentRoot, scriptPath, scriptFilename, std::move(body));
  client->Close();
}

}  // namespace torvane::php
