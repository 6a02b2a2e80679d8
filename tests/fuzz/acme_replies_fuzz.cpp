// The CA's answers as the ACME client reads them: directory, nonces, account,
// order, authorizations, challenges, problem documents, Retry-After and the
// PEM chain. The input is the CA's side of one whole order: replies separated
// by a line "===", each an HTTP-like status line of digits, header lines,
// a blank line and the body. The order runs against them to its end, which
// must be an error or a chain whose leaf carries the requested key.
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "certs/acme_client.hpp"

namespace {

using namespace torvane::acme;
using torvane::Error;

constexpr int kMaxExchanges = 64;
constexpr std::size_t kMaxAuthorizations = 4;

struct Script {
  std::string_view rest;
  int exchanges = 0;

  HttpReply next() {
    HttpReply reply;
    if (rest.empty() || ++exchanges > kMaxExchanges) {
      reply.error = Error("fuzz: the CA has nothing more to say");
      return reply;
    }
    std::size_t end = rest.find("\n===\n");
    std::string_view text = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 5);
    std::size_t line = text.find('\n');
    std::string_view status = text.substr(0, line);
    for (char c : status.substr(0, 3)) {
      if (c >= '0' && c <= '9') reply.status = reply.status * 10 + (c - '0');
    }
    text = line == std::string_view::npos ? std::string_view() : text.substr(line + 1);
    while (!text.empty()) {
      line = text.find('\n');
      std::string_view header = text.substr(0, line);
      text = line == std::string_view::npos ? std::string_view() : text.substr(line + 1);
      if (header.empty()) break;
      std::size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      reply.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
    }
    reply.body = std::string(text);
    return reply;
  }
};

Key shared(evp_pkey_st* key) {
  EVP_PKEY_up_ref(key);
  return Key(key);
}

struct Keys {
  Key account = generateP256Key().key;
  Key certificate = generateP256Key().key;
  std::string csr = makeCsr(certificate.get(), "example.com", {"example.com", "www.example.com"}).der;
};

// The order as the issuance runs it, stopping at the first failure.
Task<void> runOrder(Client& client, const Keys& keys) {
  co_await client.registerAccount({"mailto:admin@example.com"});
  std::vector<Identifier> identifiers{{"dns", "example.com"}, {"dns", "www.example.com"}};
  Result<Order> order = co_await client.authorizeOrder(identifiers);
  if (order.error) co_return;
  std::size_t count = 0;
  for (const std::string& url : order.value.authorizationUrls) {
    if (++count > kMaxAuthorizations) break;
    Result<Authorization> authz = co_await client.getAuthorization(url);
    if (authz.error) co_return;
    if (authz.value.status == "valid" || authz.value.challenges.empty()) continue;
    Challenge challenge = authz.value.challenges.front();
    keyAuthorization(challenge.token, client.accountKey());
    if (co_await client.accept(challenge)) co_return;
    if (co_await client.waitAuthorization(url)) co_return;
  }
  Result<std::string> chain = co_await client.createOrderCertificate(order.value, keys.csr, keys.certificate.get());
  if (!chain.error && chain.value.find("-----BEGIN CERTIFICATE-----") != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Keys keys;
  auto script = std::make_shared<Script>();
  script->rest = std::string_view(reinterpret_cast<const char*>(data), size);
  Transport transport = [script](HttpCall, Clock::time_point) -> Task<HttpReply> { co_return script->next(); };
  // A deadline already passed: every wait the CA asks for ends the order at
  // once instead of sleeping.
  Client client(shared(keys.account.get()), "https://ca.example/directory", transport, Clock::now());
  boost::asio::io_context loop;
  auto done = boost::asio::co_spawn(loop, runOrder(client, keys), boost::asio::use_future);
  loop.run();
  done.get();
  return 0;
}
