// The production issuance: the CA's directory, the server's certificate and
// key files, and the ACME exchanges carried by the server's outgoing HTTP
// client (TLS verified against the system's roots).
#include <string>

#include "certs/issuance.hpp"
#include "http/http.hpp"

namespace torvane::acme {

namespace {

// An ACME answer is a small JSON document or a PEM chain of a few
// certificates; anything larger is not the CA talking.
constexpr std::size_t kMaxReplyBody = 1 << 20;

std::string userAgent() { return std::string(kServerName) + "/" + std::string(kServerVersion); }

Task<HttpReply> exchangeOverOutgoingClient(HttpCall call, Clock::time_point deadline) {
  HttpReply reply;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    reply.error = Error("acme: deadline exceeded");
    co_return reply;
  }
  http::ClientRequest request;
  request.method = call.method;
  request.url = call.url;
  request.timeout = left;
  request.header.set("User-Agent", userAgent());
  if (call.method == "POST") {
    request.header.set("Content-Type", "application/jose+json");
    request.body = std::move(call.body);
  }
  http::FetchResult got = co_await http::outgoingClient().fetch(std::move(request), kMaxReplyBody);
  if (got.error) {
    reply.error = got.error;
    co_return reply;
  }
  reply.status = got.status;
  for (const http::Header::Field& field : got.header.fields()) reply.headers.emplace_back(field.key, field.value);
  reply.body = std::move(got.body);
  co_return reply;
}

}  // namespace

IssuanceSetup productionSetup() {
  IssuanceSetup setup;
  setup.directoryUrl = std::string(kProductionDirectory);
  setup.certsRoot = std::string(kCertsDir);
  setup.accountKeyPath = std::string(kConfigDir) + "/" + std::string(kAccountKeyFile);
  setup.transport = exchangeOverOutgoingClient;
  return setup;
}

}  // namespace torvane::acme
