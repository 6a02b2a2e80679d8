// Certificates: the per-handshake choice of a certificate from the server
// name the client sent, with a cache of loaded pairs; certificates obtained
// over ACME (HTTP-01); and the internal management API that asks for them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.hpp"
#include "http/http.hpp"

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
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> load(std::string_view path) const;
  // Replaces any earlier answer for the path; `now` dates the entry.
  void store(std::string path, std::string keyAuthorization, Clock::time_point now = Clock::now());
  void erase(std::string_view path);
  void clear();
  // Deletes the entries stored before the time point; returns how many.
  std::size_t sweep(Clock::time_point storedBefore);

 private:
  struct Entry {
    std::string keyAuthorization;
    Clock::time_point storedAt;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

ChallengeStore& challengeStore();

// Starts the hourly sweep of the challenge store on the engine's first loop:
// each run deletes the answers stored more than an hour before, so an order
// in progress keeps its own.
void initACME(http::Engine& engine);

// Runs one whole ACME order for the names (the main domain first) and installs
// the certificate for each of them in the certificate directory. Resolves when
// the order is complete or has failed; the error text tells the step.
http::Task<Error> obtainCertificate(std::string domain, std::vector<std::string> names, std::string email);

// POST {"domain": ..., "email": ...}: obtains the certificate, marks the
// domain's record, drops the old pairs from the certificate cache, and answers
// {"status": ..., "message": ...}.
http::Task<void> apiInternalSSLGenerate(http::ResponseWriter& w, http::Request& r);

// Serves the management API on 127.0.0.1:4030 on the engine's loops. A listen
// failure is logged and ends only the API.
void startInternalManagement(http::Engine& engine);

}  // namespace torvane
