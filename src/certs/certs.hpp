// Certificates: the per-handshake choice of a certificate from the server
// name the client sent, with a cache of loaded pairs.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <string_view>

#include "core/core.hpp"

struct ssl_st;

namespace torvane {

struct CertifiedKey;  // a loaded chain with its private key (OpenSSL objects)

class CertificateStore {
 public:
  // root: the directory holding one directory per certificate name.
  explicit CertificateStore(std::string root);
  ~CertificateStore();

  // The pair for a server name, from the cache or the certificate directory
  // (a "www." name falls back to the name without it). Failures are not cached.
  std::shared_ptr<const CertifiedKey> getCertificate(std::string_view serverName, Error& error);
  // Installs the pair for the handshake; returns the failure's text or empty.
  std::string selectForHandshake(ssl_st* ssl, const char* serverName);
  // Drops a cached pair so that the next handshake reads the files again.
  void forget(std::string_view serverName);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide store over "/home/root/torvane/certs".
CertificateStore& certificateStore();

// ACME HTTP-01 answers published for the validation server: request path
// ("/.well-known/acme-challenge/" + token) to key authorization. Safe for any
// number of threads.
class ChallengeStore {
 public:
  std::optional<std::string> load(std::string_view path) const;
  void store(std::string path, std::string keyAuthorization);
  void erase(std::string_view path);
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
};

ChallengeStore& challengeStore();

}  // namespace torvane
