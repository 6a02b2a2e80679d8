// Loads certificate chains and keys from the certificate directory and keeps
// each loaded pair for the life of the process.
#include "certs/certs.hpp"
#include "certs/jose.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace torvane {

// Owns the three OpenSSL objects and frees them when the last shared_ptr to the pair goes away.
// The OpenSSL free functions accept null, so a pair that loadPair gives up on halfway is released
// without special handling.
struct CertifiedKey {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~CertifiedKey() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

// The cache is keyed by the server name as the client sent it, not by the directory it resolved
// to. Lookups share the mutex, while inserts and forget take it exclusively.
struct CertificateStore::State {
  std::string root;
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const CertifiedKey>> cache;
};

namespace {

using acme::openSslError;

// The first PEM certificate of the chain file becomes the leaf, and the rest, in file order,
// become the chain. On the first failure it sets error and returns null, and the partly filled
// pair is freed with its shared_ptr.
std::shared_ptr<CertifiedKey> loadPair(const std::string& chainPath, const std::string& keyPath, Error& error) {
  auto pair = std::make_shared<CertifiedKey>();
  FILE* chainFile = std::fopen(chainPath.c_str(), "rb");
  if (!chainFile) {
    error = Error("open " + chainPath + ": " + std::strerror(errno));
    return nullptr;
  }
  pair->chain = sk_X509_new_null();
  // Reading stops at end of file or at the first block that does not parse. Either case leaves an
  // error on OpenSSL's queue, which is cleared below so that it is not reported by a later call.
  while (X509* cert = PEM_read_X509(chainFile, nullptr, nullptr, nullptr)) {
    if (!pair->leaf) {
      pair->leaf = cert;
    } else {
      sk_X509_push(pair->chain, cert);
    }
  }
  std::fclose(chainFile);
  ERR_clear_error();
  if (!pair->leaf) {
    error = Error("tls: failed to find any PEM data in certificate input");
    return nullptr;
  }
  FILE* keyFile = std::fopen(keyPath.c_str(), "rb");
  if (!keyFile) {
    error = Error("open " + keyPath + ": " + std::strerror(errno));
    return nullptr;
  }
  pair->key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  if (!pair->key) {
    error = Error("tls: failed to find any PEM data in key input: " + openSslError("no key"));
    return nullptr;
  }
  // X509_check_private_key returns 1 only when the key belongs to the leaf's public key; its
  // queued error is cleared before returning.
  if (X509_check_private_key(pair->leaf, pair->key) != 1) {
    ERR_clear_error();
    error = Error("tls: private key does not match public key");
    return nullptr;
  }
  return pair;
}

// Accepts only a name that is exactly one directory directly under the root: "a/b", ".", ".." and
// "" are all refused.
bool isSinglePathSegment(std::string_view name) {
  return name.find('/') == std::string_view::npos && name != "." && name != ".." && !name.empty();
}

}  // namespace

CertificateStore::CertificateStore(std::string root) : state_(std::make_unique<State>()) { state_->root = std::move(root); }

CertificateStore::~CertificateStore() = default;

// A cached name is answered under the shared lock, so handshakes for it do not block each other.
// On a miss the files are read without any lock, and if two threads load the same name, the later
// insert replaces the earlier one.
std::shared_ptr<const CertifiedKey> CertificateStore::getCertificate(std::string_view serverName, Error& error) {
  if (serverName.empty()) {
    error = Error("no SNI");
    return nullptr;
  }
  std::string name(serverName);
  {
    std::shared_lock lock(state_->mutex);
    auto it = state_->cache.find(name);
    if (it != state_->cache.end()) return it->second;
  }
  // A name that is not a single path segment gets the same message as a name with no directory.
  if (!isSinglePathSegment(name)) {
    error = Error("open " + state_->root + "/" + name + "/fullchain.pem: no such file or directory");
    return nullptr;
  }
  std::string dirName = name;
  std::string chainPath = format("%s/%s/fullchain.pem", state_->root, dirName);
  struct stat st {};
  if (::stat(chainPath.c_str(), &st) != 0 && errno == ENOENT && name.rfind("www.", 0) == 0) {
    dirName = name.substr(4);
    chainPath = format("%s/%s/fullchain.pem", state_->root, dirName);
  }
  std::string keyPath = format("%s/%s/privkey.pem", state_->root, dirName);
  std::shared_ptr<CertifiedKey> pair = loadPair(chainPath, keyPath, error);
  if (!pair) return nullptr;
  // Only successful loads reach the cache.
  std::unique_lock lock(state_->mutex);
  state_->cache[name] = pair;
  return pair;
}

// A null serverName becomes an empty view, which getCertificate answers with "no SNI". The final
// argument 1 lets the pair replace any certificate already set on the connection.
std::string CertificateStore::selectForHandshake(ssl_st* ssl, const char* serverName) {
  Error error;
  auto pair = getCertificate(serverName ? std::string_view(serverName) : std::string_view(), error);
  if (!pair) return error.message();
  if (SSL_use_cert_and_key(ssl, pair->leaf, pair->key, pair->chain, 1) != 1) {
    return openSslError("tls: cannot use certificate");
  }
  return {};
}

// Erasing does not free a pair that a caller still holds through its shared_ptr; the next
// getCertificate for the name reads the files again.
void CertificateStore::forget(std::string_view serverName) {
  std::unique_lock lock(state_->mutex);
  state_->cache.erase(std::string(serverName));
}

// Allocated once and never deleted, so the store stays usable during static destruction.
CertificateStore& certificateStore() {
  static CertificateStore* store = new CertificateStore(std::string(kCertsDir));
  return *store;
}

}  // namespace torvane
