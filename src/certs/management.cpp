// The internal management API on 127.0.0.1:4030: the control panel asks here
// for a certificate of a hosted domain and waits for the whole order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "certs/certs.hpp"
#include "certs/issuance.hpp"
#include "certs/management_request.hpp"
#include "store/store.hpp"

namespace torvane {

namespace {

using http::Task;
using acme::SSLRequest;

// The only path this listener serves; any other path gets a 404.
constexpr std::string_view kGeneratePath = "/api/internal/ssl/generate";
// Caps both the request body and the header size.
constexpr std::size_t kMaxBody = 64 * 1024;

// A JSON string with the escapes of the panel's encoder: quotes, backslashes,
// control characters, and <, >, & as \u escapes so that no reader takes the
// text for markup.
std::string jsonQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string replyBody(std::string_view status, std::string_view message) {
  return "{\"status\":" + jsonQuote(status) + ",\"message\":" + jsonQuote(message) + "}\n";
}

// The content type is set only when json is true. The status code defaults to 200, even for error
// replies.
Task<void> reply(http::ResponseWriter& w, std::string_view status, std::string_view message, bool json, int code = 200) {
  if (json) w.header().set("Content-Type", "application/json");
  w.writeHeader(code);
  co_await w.write(replyBody(status, message));
}

enum class BodyOutcome { Complete, TooLarge, Failed };

// Reads the whole body, at most kMaxBody bytes.
Task<BodyOutcome> readBody(http::Request& r, std::string& body) {
  // Once more than kMaxBody bytes arrive, readBody fails, and bodyLimitExceeded tells that case
  // apart from other read errors.
  r.limitBody(kMaxBody);
  char buf[8192];
  while (true) {
    http::BodyRead got = co_await r.readBody(std::span<char>(buf, sizeof buf));
    if (got.error) co_return r.bodyLimitExceeded() ? BodyOutcome::TooLarge : BodyOutcome::Failed;
    // A read of zero bytes marks the end of the body.
    if (got.bytes == 0) co_return BodyOutcome::Complete;
    body.append(buf, got.bytes);
  }
}

std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

Task<store::SslMarkResult> markOnCurrentThread(std::shared_ptr<store::Database> db, std::string domain) {
  co_return store::markDomainSslStatus(*db, domain);
}

// The record's "ssl_status"; failures are logged, never reported to the caller.
Task<void> recordSslStatus(const std::string& domain) {
  std::shared_ptr<store::Database> db = store::mainDb();
  // Without a main database, nothing is recorded.
  if (!db) co_return;
  store::SslMarkResult marked =
      co_await boost::asio::co_spawn(blockingPool(), markOnCurrentThread(db, domain), boost::asio::use_awaitable);
  // A database error does not change the success reply sent afterwards. A domain with no record is
  // passed over without a log line.
  if (marked.error) {
    logf("[SSL] Could not update the database for %s: %v", domain, marked.error);
  } else if (marked.found) {
    logf("[SSL] Updated database for %s", domain);
  }
}

}  // namespace

http::Task<Error> obtainCertificate(std::string domain, std::vector<std::string> names, std::string email) {
  // Built once, on the first call, and shared by every later order.
  static const acme::IssuanceSetup setup = acme::productionSetup();
  co_return co_await acme::obtainCertificateWith(setup, std::move(domain), std::move(names), std::move(email));
}

http::Task<void> apiInternalSSLGenerate(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return co_await http::replyError(w, 405, "Method not allowed");
  std::string body;
  BodyOutcome read = co_await readBody(r, body);
  // The checks run in this order: method, body size, decoding, empty domain, name rules. Only the
  // size error and the name-rule error answer with a JSON content type.
  if (read == BodyOutcome::TooLarge) co_return co_await reply(w, "error", "Request body too large", true, 413);
  // A body that failed to read is treated the same as one that does not decode.
  std::optional<SSLRequest> request = read == BodyOutcome::Complete ? acme::decodeSSLRequest(body) : std::nullopt;
  if (!request) co_return co_await reply(w, "error", "Invalid request", false);
  if (request->Domain.empty()) co_return co_await reply(w, "error", "Domain is required", false);
  if (!acme::isCertifiableName(request->Domain)) co_return co_await reply(w, "error", "Invalid domain name", true);

  const std::string& domain = request->Domain;
  std::vector<std::string> names = acme::namesToCertify(domain);
  logf("[SSL] Requesting Let's Encrypt certificate for %s", bracketed(names));
  // The request waits here for the whole order, and the order's error text goes to the panel in
  // the message field.
  if (Error e = co_await obtainCertificate(domain, names, request->Email)) {
    logf("[SSL] ACME error for %s: %v", domain, e);
    co_return co_await reply(w, "error", e.message(), true);
  }
  // The status is recorded, and the domain and each name are forgotten by the certificate store,
  // only after the order has succeeded.
  co_await recordSslStatus(domain);
  certificateStore().forget(domain);
  for (const std::string& name : names) certificateStore().forget(name);
  logf("[SSL] SSL success for %s", domain);
  co_await reply(w, "success", "SSL Generated successfully", true);
}

void startInternalManagement(http::Engine& engine) {
  http::ListenerConfig config;
  config.name = ":4030";
  config.port = 4030;
  // Bound to loopback only, so only processes on this host can reach it.
  config.loopbackOnly = true;
  config.readTimeout = std::chrono::seconds(15);
  // The answer waits for the whole order (up to 300 s) and the file work.
  config.writeTimeout = std::chrono::seconds(360);
  config.idleTimeout = std::chrono::seconds(60);
  config.headerLimit = kMaxBody;
  http::Handler route = [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.path != kGeneratePath) co_return co_await http::replyError(w, 404, "404 page not found");
    co_await apiInternalSSLGenerate(w, r);
  };
  logLine("[MANAGEMENT] Internal API listening on :4030");
  auto failed = [](Error e) { logf("[MANAGEMENT] Internal API error: %v", e); };
  // A listen error goes through the same logger as errors reported later.
  if (Error e = http::listen(engine, config, route, failed)) failed(e);
}

}  // namespace torvane
