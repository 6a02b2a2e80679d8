// The ACME protocol (RFC 8555) as the issuance needs it: directory, nonces,
// account, order, authorizations, HTTP-01 challenges, finalization and the
// certificate download. Every exchange is a JWS-signed POST over a transport
// given by the caller. Private to the certificates subsystem.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "certs/jose.hpp"

namespace torvane::acme {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

struct HttpCall {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::string body;    // with POST: "application/jose+json"
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Error error;  // the exchange itself failed (connection, TLS, deadline)

  std::string header(std::string_view name) const;
};

// Carries one exchange; must give up at the deadline.
using Transport = std::function<Task<HttpReply>(HttpCall call, Clock::time_point deadline)>;

struct Identifier {
  std::string type;   // "dns" or "ip"
  std::string value;
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
};

struct Authorization {
  std::string status;
  Identifier identifier;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizationUrls;
  std::string finalizeUrl;
  std::string certificateUrl;
};

template <class T>
struct Result {
  T value{};
  Error error;
};

class Client {
 public:
  Client(Key accountKey, std::string directoryUrl, Transport transport, Clock::time_point deadline);

  evp_pkey_st* accountKey() const { return key_.get(); }

  // Creates the account, or finds the existing one of the key. An error other
  // than "the account exists" is returned; the caller may go on, and the
  // account is then looked up on the first request that needs it.
  Task<Error> registerAccount(std::vector<std::string> contacts);
  Task<Result<Order>> authorizeOrder(const std::vector<Identifier>& identifiers);
  Task<Result<Authorization>> getAuthorization(const std::string& url);
  Task<Error> accept(const Challenge& challenge);
  // Returns when the authorization is valid; an error when it turns invalid
  // or the deadline passes. Waits as long as the server's Retry-After says.
  Task<Error> waitAuthorization(const std::string& url);
  // Finalizes with the DER request, waits for issuance and downloads the chain
  // (PEM, leaf first). Every certificate of it is checked to parse, and the
  // leaf must carry the request's public key.
  Task<Result<std::string>> createOrderCertificate(const Order& order, const std::string& csrDer,
                                                   evp_pkey_st* certificateKey);

 private:
  struct Directory {
    std::string newNonce;
    std::string newAccount;
    std::string newOrder;
  };

  Task<HttpReply> exchange(const HttpCall& call);
  Task<Error> loadDirectory();
  Task<Result<std::string>> fetchNonce();
  // A signed POST; payload empty means POST-as-GET. Retries badNonce.
  Task<HttpReply> post(const std::string& url, const std::string& payload, bool withJwk = false);
  Task<Error> ensureAccountUrl();
  Task<void> pause(Clock::duration wait);
  Clock::duration retryAfter(const HttpReply& reply) const;

  Key key_;
  std::string directoryUrl_;
  Transport transport_;
  Clock::time_point deadline_;
  Directory directory_;
  bool haveDirectory_ = false;
  std::string nonce_;
  std::string accountUrl_;
};

// The text of an ACME problem document or of an unexpected reply.
std::string problemText(const HttpReply& reply);

}  // namespace torvane::acme
