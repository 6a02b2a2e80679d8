// One certificate order: account, authorizations with HTTP-01 answers
// published in the challenge store, a new key and its request, the chain, and
// the pair installed for every name of the order.
#include "certs/issuance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <mutex>
#include <set>

#include "certs/certs.hpp"
#include "certs/files.hpp"

namespace torvane::acme {

namespace {

// Each token is published under this prefix, so for token "abc" the store key is
// "/.well-known/acme-challenge/abc".
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// Orders run one at a time per domain (names compared without case, as the
// registry does): a second one is refused instead of racing the first.
class OrderGuard {
 public:
  // The lowered domain is the key, so "Example.com" and "example.com" share one slot. When the key
  // is already present, insert's second member is false, held_ stays false, and the destructor
  // leaves the running order's entry alone.
  explicit OrderGuard(std::string domain) : key_(toLower(domain)) {
    std::lock_guard lock(mutex());
    held_ = running().insert(key_).second;
  }
  ~OrderGuard() {
    if (!held_) return;
    std::lock_guard lock(mutex());
    running().erase(key_);
  }
  bool held() const { return held_; }

 private:
  // The mutex and the set are allocated once and never freed, so they are never destroyed at
  // program exit. Every guard shares them.
  static std::mutex& mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
  }
  static std::set<std::string>& running() {
    static auto* s = new std::set<std::string>();
    return *s;
  }
  std::string key_;
  bool held_ = false;
};

// Leaves the challenge store as it was found, whatever way the step ends.
class PublishedAnswer {
 public:
  // The answer is stored right before this object is built, so the erase in the destructor runs
  // both when the loop iteration ends and when any co_return leaves it.
  explicit PublishedAnswer(std::string path) : path_(std::move(path)) {}
  ~PublishedAnswer() { challengeStore().erase(path_); }
  PublishedAnswer(const PublishedAnswer&) = delete;
  PublishedAnswer& operator=(const PublishedAnswer&) = delete;

 private:
  std::string path_;
};

// Holds its own strings, so the coroutine spawned on the blocking pool does not refer to the
// caller's frame.
struct InstallJob {
  std::string root;
  std::string domain;
  std::vector<std::string> names;
  std::string chainPem;
  std::string keyPem;
};

// Installs the pair for the main domain, then for each other name; a failure
// for another name is logged and does not stop the rest.
Task<Error> installOnCurrentThread(InstallJob job) {
  // If the main domain fails, the job ends with that error before any other name is tried.
  if (Error e = installCertificatePair(job.root, job.domain, job.chainPem, job.keyPem)) co_return e;
  for (const std::string& name : job.names) {
    // namesToCertify puts the domain first in names, and skipping it here avoids installing the
    // same pair twice.
    if (name == job.domain) continue;
    if (Error e = installCertificatePair(job.root, name, job.chainPem, job.keyPem)) {
      logf("[SSL] Could not copy the certificate of %s to %s: %v", job.domain, name, e);
    }
  }
  co_return Error();
}

Task<KeyResult> loadKeyOnCurrentThread(std::string path) { co_return loadOrCreateAccountKeyAt(path); }

// Formats as UTC with a trailing Z. The 32-byte buffer holds the 20 characters the format
// produces.
std::string rfc3339(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Loads the installed pair the way the TLS listener will, and reports the
// leaf's expiry.
Error validateInstalled(const std::string& root, const std::string& domain, const std::string& chainPem) {
  // A fresh store on the same root loads the domain's pair from disk, so a failure here means the
  // installed files do not load.
  CertificateStore probe(root);
  Error error;
  if (!probe.getCertificate(domain, error)) return Error("cert validation failed: " + error.message());
  // Only the first certificate of the chain, the leaf, is read. A chain that does not parse only
  // skips the expiry log.
  BIO* bio = BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (leaf) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) == 1) {
      logf("[SSL] Certificate for %s valid until %s", domain, rfc3339(::timegm(&tm)));
    }
    X509_free(leaf);
  }
  // Drops anything the PEM reading left in the OpenSSL error queue, so a later openSslError does
  // not report it.
  openSslError("");
  return Error();
}

Task<Error> validateAll(Client& client, const Order& order) {
  for (const std::string& url : order.authorizationUrls) {
    Result<Authorization> authz = co_await client.getAuthorization(url);
    if (authz.error) co_return Error("get authorization: " + authz.error.message());
    // An authorization the CA already reports as valid needs no challenge.
    if (authz.value.status == "valid") continue;
    const std::string& name = authz.value.identifier.value;
    const Challenge* http01 = nullptr;
    // Only the first http-01 challenge is used.
    for (const Challenge& c : authz.value.challenges) {
      if (c.type == "http-01") {
        http01 = &c;
        break;
      }
    }
    if (!http01) co_return Error(format("no http-01 challenge for %s", name));
    if (http01->token.empty()) co_return Error("compute key auth: the challenge has no token");
    std::string answer = keyAuthorization(http01->token, client.accountKey());
    std::string path = std::string(kChallengePrefix) + http01->token;
    // The answer must be in the store before accept asks the CA to fetch it.
    challengeStore().store(path, answer);
    PublishedAnswer published(path);
    logf("[SSL] Registered ACME challenge token for %s at %s", name, path);
    if (Error e = co_await client.accept(*http01)) co_return Error("accept challenge: " + e.message());
    // The wait happens while published is alive, so the answer is erased only after the
    // authorization settles or fails.
    if (Error e = co_await client.waitAuthorization(url)) {
      co_return Error(format("wait authorization for %s: %v", name, e));
    }
    logf("[SSL] Authorization validated for %s", name);
  }
  co_return Error();
}

}  // namespace

Identifier identifierFor(const std::string& name) { return {isIpAddress(name) ? "ip" : "dns", name}; }

KeyResult loadOrCreateAccountKey() { return loadOrCreateAccountKeyAt(productionSetup().accountKeyPath); }

Task<Error> obtainCertificateWith(const IssuanceSetup& setup, std::string domain, std::vector<std::string> names,
                                  std::string email) {
  // Taken before any file or network work. A second order for the same domain returns at once with
  // an error and leaves the running one untouched.
  OrderGuard guard(domain);
  if (!guard.held()) co_return Error(format("an order for %s is already in progress", domain));
  // One deadline covers the whole order and is handed to the client, rather than a limit per
  // request.
  auto deadline = Clock::now() + setup.timeLimit;

  // Loading or creating the key file runs on the blocking pool and is awaited from there.
  KeyResult account =
      co_await boost::asio::co_spawn(blockingPool(), loadKeyOnCurrentThread(setup.accountKeyPath), boost::asio::use_awaitable);
  if (account.error) co_return Error("account key: " + account.error.message());
  Client client(std::move(account.key), setup.directoryUrl, setup.transport, deadline);

  std::vector<std::string> contacts;
  if (!email.empty()) contacts.push_back("mailto:" + email);
  // A failed registration is only logged, and the order goes on with the same key.
  if (Error e = co_await client.registerAccount(contacts)) logf("[SSL] ACME register note: %v", e);

  std::vector<Identifier> identifiers;
  for (const std::string& name : names) identifiers.push_back(identifierFor(name));
  Result<Order> order = co_await client.authorizeOrder(identifiers);
  if (order.error) co_return Error("authorize order: " + order.error.message());

  if (Error e = co_await validateAll(client, order.value)) co_return e;

  // Each order gets a new P-256 certificate key, separate from the account key.
  KeyResult certificateKey = generateP256Key();
  if (certificateKey.error) co_return Error("generate domain key: " + certificateKey.error.message());
  CsrResult csr = makeCsr(certificateKey.key.get(), domain, names);
  if (csr.error) co_return Error("create CSR: " + csr.error.message());
  Result<std::string> chain = co_await client.createOrderCertificate(order.value, csr.der, certificateKey.key.get());
  if (chain.error) co_return Error("create order cert: " + chain.error.message());
  std::string keyPem;
  if (Error e = encodeSec1Pem(certificateKey.key.get(), keyPem)) co_return Error("marshal domain key: " + e.message());

  InstallJob job{setup.certsRoot, domain, names, chain.value, keyPem};
  Error installed =
      co_await boost::asio::co_spawn(blockingPool(), installOnCurrentThread(std::move(job)), boost::asio::use_awaitable);
  // An install error returns here, before the success log and the validation.
  if (installed) co_return installed;
  logf("[SSL] Certificate saved to %s", setup.certsRoot + "/" + domain);
  co_return validateInstalled(setup.certsRoot, domain, chain.value);
}

}  // namespace torvane::acme
