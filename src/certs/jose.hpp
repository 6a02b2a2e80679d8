// Keys, signatures and requests for the ACME protocol: ECDSA P-256 keys in
// SEC 1 form, JSON Web Keys and their thumbprints, flattened JWS with ES256,
// and certificate signing requests. Private to the certificates subsystem.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.hpp"

struct evp_pkey_st;

namespace torvane::acme {

struct KeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
// An ECDSA P-256 private key.
using Key = std::unique_ptr<evp_pkey_st, KeyDeleter>;

struct KeyResult {
  Key key;
  Error error;
};

std::string base64url(std::string_view bytes);

KeyResult generateP256Key();
// The key as one PEM block "EC PRIVATE KEY" (SEC 1).
Error encodeSec1Pem(evp_pkey_st* key, std::string& pem);
// The first PEM block of the text, whatever its type, parsed as a SEC 1 EC
// private key on the curve P-256.
KeyResult parseFirstPemAsP256Key(std::string_view text);

// {"crv":"P-256","kty":"EC","x":...,"y":...}: the public key with its members
// in the order the thumbprint needs.
std::string publicJwk(evp_pkey_st* key);
// base64url(SHA-256(publicJwk)).
std::string jwkThumbprint(evp_pkey_st* key);
// The HTTP-01 answer for a token: the token, ".", the account key's thumbprint.
std::string keyAuthorization(std::string_view token, evp_pkey_st* accountKey);

// A flattened JWS (ES256) over the payload with the given protected header
// (a complete JSON object). An empty payload signs "" (POST-as-GET).
struct SignedBody {
  std::string json;
  Error error;
};
SignedBody signJws(evp_pkey_st* key, std::string_view protectedHeader, std::string_view payload);

// A DER certificate request signed with key: subject common name = commonName,
// every name as a subject alternative name (IP addresses as IP, others as DNS).
struct CsrResult {
  std::string der;
  Error error;
};
CsrResult makeCsr(evp_pkey_st* key, std::string_view commonName, const std::vector<std::string>& names);

// Whether the text is an IPv4 or IPv6 address in the usual notation.
bool isIpAddress(std::string_view name);

// The text of the newest OpenSSL failure, or the fallback; clears the queue.
std::string openSslError(std::string_view fallback);

}  // namespace torvane::acme
