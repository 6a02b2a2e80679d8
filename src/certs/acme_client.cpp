// ACME exchanges: every request after the directory is a JWS signed with the
// account key, carrying a fresh nonce; answers are JSON (or a PEM chain).
#include "certs/acme_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <optional>

namespace torvane::acme {

namespace json = boost::json;

namespace {

// Empty payload: signed and posted to a resource URL, it reads that resource (ACME POST-as-GET),
// unlike the "{}" that accept sends.
const std::string kPostAsGet;
// The only problem type that makes post sign again with a new nonce.
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
// A CA may turn down any nonce (a test CA does so for a share of all
// requests); each retry signs again with the fresh nonce of the refusal, and
// the order's deadline bounds them all. With three retries, about one signed
// request in two thousand failed against a CA refusing 15 %.
constexpr int kNonceRetries = 10;
// The wait used when Retry-After is absent or unreadable, and also the shortest wait pollWait
// allows.
constexpr auto kDefaultPoll = std::chrono::seconds(1);
// No order waits longer than this; a Retry-After far in the future (a date
// in the year 9999) would otherwise overflow the clock's arithmetic.
constexpr std::int64_t kLongestWaitSeconds = 24 * 60 * 60;
constexpr std::size_t kMaxQuotedBody = 200;

// Reports malformed text as nullopt through the error code instead of an exception.
std::optional<json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// Gives an empty string when v is not an object, or when the key is missing or not a string, so
// callers cannot tell these cases apart.
std::string member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (!o) return {};
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Skips non-string items; it gives an empty vector when the key is missing or not an array.
std::vector<std::string> stringArray(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  const json::object* o = v.if_object();
  if (!o) return out;
  auto it = o->find(key);
  if (it == o->end() || !it->value().is_array()) return out;
  for (const json::value& item : it->value().get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Gives a quoted, escaped JSON string literal, so that nonce and URL texts cannot break the
// protected header.
std::string jsonString(std::string_view s) { return json::serialize(json::value(json::string(s))); }

bool successful(int status) { return status >= 200 && status < 300; }

// Example: 0 or a negative value gives 1 s, and 100000 gives 86400 s.
Clock::duration pollWait(std::int64_t seconds) {
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, kDefaultPoll.count(), kLongestWaitSeconds));
}

// Accepts only the fixed HTTP-date form and all of its text; timegm reads the fields as UTC. The
// copy supplies the NUL terminator that strptime needs.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string copy(text);
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// The order's URL comes from the Location header, because the body does not carry it.
Order decodeOrder(const json::value& v, std::string url) {
  Order order;
  order.url = std::move(url);
  order.status = member(v, "status");
  order.authorizationUrls = stringArray(v, "authorizations");
  order.finalizeUrl = member(v, "finalize");
  order.certificateUrl = member(v, "certificate");
  return order;
}

// The PEM chain re-encoded certificate by certificate; an error when a block
// is not a certificate, nothing is there, or the leaf is not for our key.
Result<std::string> checkedChain(const std::string& pem, evp_pkey_st* certificateKey) {
  struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
  };
  // Reads straight from pem's bytes, so pem must outlive the BIO.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  int count = 0;
  bool leafMatches = false;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    // The loop ends at the end of input or at a block that does not read as PEM.
    if (PEM_read_bio(in.get(), &name, &header, &der, &length) != 1) break;
    const unsigned char* cursor = der;
    X509* cert = std::string_view(name) == "CERTIFICATE" ? d2i_X509(nullptr, &cursor, length) : nullptr;
    // A block is accepted only when it is a "CERTIFICATE" block whose DER parses and is used up
    // exactly.
    bool whole = cert && cursor == der + length;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    if (!whole) {
      X509_free(cert);
      return {{}, Error(format("acme: certificate %d of the chain does not parse", count + 1))};
    }
    // Only the first certificate, the leaf, is compared with certificateKey.
    if (count == 0) leafMatches = EVP_PKEY_eq(X509_get0_pubkey(cert), certificateKey) == 1;
    // Writing the certificates out again drops any text between the blocks.
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
    ++count;
  }
  // Clears the OpenSSL error queue, so that a later error report does not show that stale entry.
  openSslError("");  // the end of input leaves a "no start line" behind
  if (count == 0) return {{}, Error("acme: no certificate in the chain")};
  if (!leafMatches) return {{}, Error("acme: the certificate is not for the requested key")};
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return {std::string(data, static_cast<std::size_t>(size)), Error()};
}

}  // namespace

// Matches the name case-insensitively and gives the first match, or an empty string when the
// header is absent.
std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

// Uses the transport error first, then the problem document's type and detail, and otherwise
// quotes at most 200 bytes of the body.
std::string problemText(const HttpReply& reply) {
  if (reply.error) return reply.error.message();
  if (auto v = parseJson(reply.body)) {
    std::string type = member(*v, "type");
    std::string detail = member(*v, "detail");
    if (!type.empty() || !detail.empty()) return format("%d %s: %s", reply.status, type, detail);
  }
  std::string body = reply.body.substr(0, kMaxQuotedBody);
  return format("acme: unexpected reply: HTTP %d %q", reply.status, body);
}

// The deadline is fixed for the client's lifetime and bounds every exchange and every polling
// wait.
Client::Client(Key accountKey, std::string directoryUrl, Transport transport, Clock::time_point deadline)
    : key_(std::move(accountKey)),
      directoryUrl_(std::move(directoryUrl)),
      transport_(std::move(transport)),
      deadline_(deadline) {}

// Coroutine arguments here are always named objects of the calling frame:
// GCC 12 mishandles class temporaries created inside a co_await expression.
Task<HttpReply> Client::exchange(const HttpCall& call) {
  // Every HTTP call goes through here, so the transport always gets the same deadline.
  HttpReply reply = co_await transport_(call, deadline_);
  co_return reply;
}

// The directory is fetched once per client; a failure leaves haveDirectory_ false, so the next
// call tries again.
Task<Error> Client::loadDirectory() {
  if (haveDirectory_) co_return Error();
  HttpCall call{"GET", directoryUrl_, {}};
  HttpReply reply = co_await exchange(call);
  if (reply.error || reply.status != 200) co_return Error("acme: directory: " + problemText(reply));
  auto v = parseJson(reply.body);
  if (!v) co_return Error("acme: directory: malformed JSON");
  directory_ = {member(*v, "newNonce"), member(*v, "newAccount"), member(*v, "newOrder")};
  if (directory_.newNonce.empty() || directory_.newAccount.empty() || directory_.newOrder.empty()) {
    co_return Error("acme: directory: newNonce, newAccount or newOrder missing");
  }
  haveDirectory_ = true;
  co_return Error();
}

// Fails when the reply lacks a Replay-Nonce header, whatever its status.
Task<Result<std::string>> Client::fetchNonce() {
  if (Error e = co_await loadDirectory()) co_return Result<std::string>{{}, e};
  HttpCall call{"HEAD", directory_.newNonce, {}};
  HttpReply reply = co_await exchange(call);
  std::string nonce = reply.header("Replay-Nonce");
  if (reply.error || nonce.empty()) co_return Result<std::string>{{}, Error("acme: new nonce: " + problemText(reply))};
  co_return Result<std::string>{nonce, Error()};
}

// Signs with the jwk for account calls and with the account URL as kid otherwise. The loop makes
// at most eleven attempts, and only a 400 reply with the badNonce type leads to another one; after
// the last attempt that reply is returned as is.
Task<HttpReply> Client::post(const std::string& url, const std::string& payload, bool withJwk) {
  HttpReply reply;
  for (int attempt = 0; attempt <= kNonceRetries; ++attempt) {
    if (nonce_.empty()) {
      Result<std::string> nonce = co_await fetchNonce();
      if (nonce.error) {
        reply.error = nonce.error;
        co_return reply;
      }
      nonce_ = nonce.value;
    }
    std::string header = "{\"alg\":\"ES256\",";
    header += withJwk ? "\"jwk\":" + publicJwk(key_.get()) : "\"kid\":" + jsonString(accountUrl_);
    header += ",\"nonce\":" + jsonString(nonce_) + ",\"url\":" + jsonString(url) + "}";
    // The nonce is cleared before sending, so a failed exchange cannot reuse it.
    nonce_.clear();
    SignedBody body = signJws(key_.get(), header, payload);
    if (body.error) {
      reply.error = body.error;
      co_return reply;
    }
    HttpCall call{"POST", url, std::move(body.json)};
    reply = co_await exchange(call);
    // Even error replies carry a fresh nonce; an empty header makes the next call fetch one.
    nonce_ = reply.header("Replay-Nonce");
    if (reply.error || reply.status != 400) co_return reply;
    auto problem = parseJson(reply.body);
    if (!problem || member(*problem, "type") != kBadNonce) co_return reply;
  }
  co_return reply;
}

Task<Error> Client::registerAccount(std::vector<std::string> contacts) {
  if (Error e = co_await loadDirectory()) co_return e;
  json::object payload;
  if (!contacts.empty()) {
    json::array list;
    for (auto& c : contacts) list.emplace_back(json::string(c));
    payload["contact"] = std::move(list);
  }
  payload["termsOfServiceAgreed"] = true;
  std::string body = json::serialize(payload);
  // Signed with the jwk, because the account URL is not known yet.
  HttpReply reply = co_await post(directory_.newAccount, body, true);
  if (reply.error) co_return reply.error;
  // 201: created; 200: the key already has an account, which is just as good.
  if (reply.status != 200 && reply.status != 201) co_return Error(problemText(reply));
  // This URL becomes the kid of every later signed request.
  accountUrl_ = reply.header("Location");
  if (accountUrl_.empty()) co_return Error("acme: account reply without Location");
  co_return Error();
}

// After a failed registration the account of the key may still exist.
Task<Error> Client::ensureAccountUrl() {
  // Does nothing once the account URL is known; otherwise it asks the CA for the key's account.
  if (!accountUrl_.empty()) co_return Error();
  if (Error e = co_await loadDirectory()) co_return e;
  // Asks the CA to look up the key's account without creating one.
  const std::string body = "{\"onlyReturnExisting\":true}";
  HttpReply reply = co_await post(directory_.newAccount, body, true);
  if (reply.error) co_return reply.error;
  if (!successful(reply.status)) co_return Error(problemText(reply));
  accountUrl_ = reply.header("Location");
  if (accountUrl_.empty()) co_return Error("acme: account reply without Location");
  co_return Error();
}

Task<Result<Order>> Client::authorizeOrder(const std::vector<Identifier>& identifiers) {
  if (Error e = co_await ensureAccountUrl()) co_return Result<Order>{{}, e};
  json::array list;
  for (const Identifier& id : identifiers) {
    list.emplace_back(json::object{{"type", id.type}, {"value", id.value}});
  }
  json::object payload{{"identifiers", std::move(list)}};
  std::string body = json::serialize(payload);
  // Signed with the kid, which ensureAccountUrl has just made sure of.
  HttpReply reply = co_await post(directory_.newOrder, body);
  if (reply.error) co_return Result<Order>{{}, reply.error};
  if (!successful(reply.status)) co_return Result<Order>{{}, Error(problemText(reply))};
  auto v = parseJson(reply.body);
  if (!v) co_return Result<Order>{{}, Error("acme: order: malformed JSON")};
  Order order = decodeOrder(*v, reply.header("Location"));
  // Both are needed later: the authorizations to validate and the finalize URL to send the CSR to.
  if (order.finalizeUrl.empty() || order.authorizationUrls.empty()) {
    co_return Result<Order>{{}, Error("acme: order without authorizations or finalize URL")};
  }
  co_return Result<Order>{std::move(order), Error()};
}

Task<Result<Authorization>> Client::getAuthorization(const std::string& url) {
  if (Error e = co_await ensureAccountUrl()) co_return Result<Authorization>{{}, e};
  HttpReply reply = co_await post(url, kPostAsGet);
  if (reply.error) co_return Result<Authorization>{{}, reply.error};
  if (!successful(reply.status)) co_return Result<Authorization>{{}, Error(problemText(reply))};
  auto v = parseJson(reply.body);
  if (!v || !v->is_object()) co_return Result<Authorization>{{}, Error("acme: authorization: malformed JSON")};
  Authorization authz;
  authz.status = member(*v, "status");
  // A missing identifier or challenge list leaves that part empty instead of failing.
  if (const json::value* id = v->as_object().if_contains("identifier")) {
    authz.identifier = {member(*id, "type"), member(*id, "value")};
  }
  if (const json::value* list = v->as_object().if_contains("challenges"); list && list->is_array()) {
    for (const json::value& c : list->get_array()) {
      // Challenges with missing members get empty strings.
      authz.challenges.push_back({member(c, "type"), member(c, "url"), member(c, "token")});
    }
  }
  co_return Result<Authorization>{std::move(authz), Error()};
}

Task<Error> Client::accept(const Challenge& challenge) {
  if (Error e = co_await ensureAccountUrl()) co_return e;
  // An empty JSON object tells the CA the challenge is ready; an empty payload would only read it.
  const std::string body = "{}";
  HttpReply reply = co_await post(challenge.url, body);
  if (reply.error) co_return reply.error;
  if (!successful(reply.status)) co_return Error(problemText(reply));
  co_return Error();
}

// Example: "120" gives 120 s and "0" gives 1 s. A date gives its distance from now, so a past date
// gives 1 s and the year 9999 gives a day.
Clock::duration Client::retryAfter(const HttpReply& reply) const {
  std::string value(trimSpace(reply.header("Retry-After")));
  if (value.empty()) return kDefaultPoll;
  // The limit of fewer than ten digits keeps stoll within range; a longer number falls through to
  // the date parse, fails, and gives the default.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) && value.size() < 10) {
    return pollWait(std::stoll(value));
  }
  if (auto at = parseHttpDate(value)) {
    std::int64_t seconds = *at - static_cast<std::int64_t>(std::time(nullptr));
    return pollWait(seconds);
  }
  return kDefaultPoll;
}

Task<void> Client::pause(Clock::duration wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(wait);
  boost::system::error_code ignored;
  // The error code is ignored, so a cancelled timer simply ends the wait early.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

Task<Error> Client::waitAuthorization(const std::string& url) {
  while (true) {
    if (Error e = co_await ensureAccountUrl()) co_return e;
    HttpReply reply = co_await post(url, kPostAsGet);
    if (reply.error) co_return reply.error;
    if (!successful(reply.status)) co_return Error(problemText(reply));
    auto v = parseJson(reply.body);
    if (!v || !v->is_object()) co_return Error("acme: authorization: malformed JSON");
    std::string status = member(*v, "status");
    if (status == "valid") co_return Error();
    // Any other status, such as "invalid", ends the wait; the detail is taken from the last
    // challenge that carries an error.
    if (status != "pending" && status != "processing") {
      std::string detail;
      if (const json::value* list = v->as_object().if_contains("challenges"); list && list->is_array()) {
        for (const json::value& c : list->get_array()) {
          const json::object* o = c.if_object();
          if (o && o->if_contains("error")) detail = member(o->at("error"), "detail");
        }
      }
      co_return Error(format("acme: authorization %s%s", status, detail.empty() ? "" : ": " + detail));
    }
    Clock::duration wait = retryAfter(reply);
    // The deadline is checked before sleeping, so the wait ends without a last poll that would
    // come too late.
    if (Clock::now() + wait >= deadline_) co_return Error("acme: deadline exceeded while waiting for validation");
    co_await pause(wait);
  }
}

Task<Result<std::string>> Client::createOrderCertificate(const Order& order, const std::string& csrDer,
                                                         evp_pkey_st* certificateKey) {
  using R = Result<std::string>;
  if (Error e = co_await ensureAccountUrl()) co_return R{{}, e};
  // The CSR travels as base64url DER inside the finalize payload.
  std::string body = "{\"csr\":\"" + base64url(csrDer) + "\"}";
  HttpReply reply = co_await post(order.finalizeUrl, body);
  if (reply.error) co_return R{{}, reply.error};
  if (!successful(reply.status)) co_return R{{}, Error(problemText(reply))};
  // Polls the Location of the finalize reply when present, and otherwise the order's own URL.
  std::string orderUrl = reply.header("Location").empty() ? order.url : reply.header("Location");
  while (true) {
    auto v = parseJson(reply.body);
    if (!v) co_return R{{}, Error("acme: order: malformed JSON")};
    Order current = decodeOrder(*v, orderUrl);
    if (current.status == "valid") {
      if (current.certificateUrl.empty()) co_return R{{}, Error("acme: valid order without certificate URL")};
      HttpReply cert = co_await post(current.certificateUrl, kPostAsGet);
      if (cert.error) co_return R{{}, cert.error};
      if (!successful(cert.status)) co_return R{{}, Error(problemText(cert))};
      co_return checkedChain(cert.body, certificateKey);
    }
    // "ready" is treated like "pending" and "processing": the order is polled again.
    if (current.status != "pending" && current.status != "processing" && current.status != "ready") {
      co_return R{{}, Error(format("acme: order %s", current.status.empty() ? "without status" : current.status))};
    }
    if (orderUrl.empty()) co_return R{{}, Error("acme: order without URL")};
    Clock::duration wait = retryAfter(reply);
    if (Clock::now() + wait >= deadline_) co_return R{{}, Error("acme: deadline exceeded while waiting for issuance")};
    co_await pause(wait);
    // Polls the order with POST-as-GET, and the loop decodes the new reply.
    reply = co_await post(orderUrl, kPostAsGet);
    if (reply.error) co_return R{{}, reply.error};
    if (!successful(reply.status)) co_return R{{}, Error(problemText(reply))};
  }
}

}  // namespace torvane::acme
