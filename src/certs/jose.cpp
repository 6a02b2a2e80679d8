// ECDSA P-256 keys, JWK thumbprints, ES256 signatures and CSRs over OpenSSL.
#include "certs/jose.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torvane::acme {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Copies out a memory BIO's contents. An empty BIO gives an empty string.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A big-endian integer left-padded to the coordinate size of P-256.
std::string fixedWidth(const BIGNUM* n) {
  // BN_bn2binpad writes the number right-aligned in 32 bytes, so the value 1 becomes 31 zero bytes
  // followed by 0x01.
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

bool isP256(EVP_PKEY* key) {
  // A key passes only if it is EC and its group name is exactly prime256v1, OpenSSL's name for
  // P-256.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

}  // namespace

void KeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

std::string openSslError(std::string_view fallback) {
  // Takes the first code on the thread's OpenSSL error queue and clears the rest, so the next call
  // starts from an empty queue. When the queue is empty, the fallback is returned.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This is unpadded base64url: each whole 3-byte group gives 4 characters, and a tail of 1 or 2
  // bytes gives 2 or 3, with no "=" padding. The reserve is the padded upper bound, so 4 bytes
  // reserve 8 and produce 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // For example, the single byte "M" (0x4D) makes v 0x4D0000. Its top two 6-bit groups are 19 and
  // 16, which gives "TQ".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

KeyResult generateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return {nullptr, Error(openSslError("cannot generate an ECDSA P-256 key"))};
  return {Key(key), Error()};
}

Error encodeSec1Pem(evp_pkey_st* key, std::string& pem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer with no cipher emits the unencrypted SEC 1 form rather than PKCS#8.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error(openSslError("cannot encode the EC private key"));
  }
  pem = bioText(bio.get());
  return Error();
}

KeyResult parseFirstPemAsP256Key(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  // The first block is taken whatever its label. When no block is found, the error queue is
  // cleared so later messages do not carry this failure.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) {
    ERR_clear_error();
    return {nullptr, Error("no PEM block found")};
  }
  const unsigned char* cursor = der;
  // The block's DER is decoded as an EC private key. Name, header and DER are freed whether or not
  // decoding succeeds.
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!key) return {nullptr, Error(openSslError("not an EC private key"))};
  // The key is owned before the curve check, so a key on another curve is freed when that error is
  // returned.
  Key owned(key);
  if (!isP256(key)) return {nullptr, Error("not a P-256 key")};
  return {std::move(owned), Error()};
}

std::string publicJwk(evp_pkey_st* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // If a coordinate cannot be read, its BIGNUM stays null and the result is an empty string.
  // BN_free accepts null.
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  std::string jwk;
  if (x && y) {
    // Members appear in the order crv, kty, x, y with no spaces, the form a JWK thumbprint hashes.
    // Each coordinate is 32 bytes before encoding and therefore 43 characters after.
    jwk = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + base64url(fixedWidth(x)) + "\",\"y\":\"" +
          base64url(fixedWidth(y)) + "\"}";
  }
  BN_free(x);
  BN_free(y);
  return jwk;
}

std::string jwkThumbprint(evp_pkey_st* key) { return base64url(sha256(publicJwk(key))); }

std::string keyAuthorization(std::string_view token, evp_pkey_st* accountKey) {
  return std::string(token) + "." + jwkThumbprint(accountKey);
}

SignedBody signJws(evp_pkey_st* key, std::string_view protectedHeader, std::string_view payload) {
  std::string protected64 = base64url(protectedHeader);
  std::string payload64 = base64url(payload);
  std::string input = protected64 + "." + payload64;

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 80 bytes holds any DER ECDSA P-256 signature, which is at most 72 bytes. derLen comes back
  // holding the actual length.
  std::string der(80, '\0');
  std::size_t derLen = der.size();
  bool signedOk = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &derLen,
                                 reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!signedOk) return {{}, Error(openSslError("cannot sign"))};

  // JWS wants the two integers side by side, 32 bytes each, not DER.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  // Decoding the DER gives r and s. Padding each to 32 bytes makes the raw signature 64 bytes,
  // which base64url turns into 86 characters.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLen));
  if (!sig) return {{}, Error(openSslError("cannot decode the signature"))};
  std::string raw = fixedWidth(ECDSA_SIG_get0_r(sig)) + fixedWidth(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);

  return {"{\"protected\":\"" + protected64 + "\",\"payload\":\"" + payload64 + "\",\"signature\":\"" +
              base64url(raw) + "\"}",
          Error()};
}

bool isIpAddress(std::string_view name) {
  // The copy gives inet_pton a NUL-terminated string. 16 bytes holds an IPv6 address, the larger
  // of the two forms.
  std::string text(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

CsrResult makeCsr(evp_pkey_st* key, std::string_view commonName, const std::vector<std::string>& names) {
  struct ReqDeleter {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  };
  std::unique_ptr<X509_REQ, ReqDeleter> req(X509_REQ_new());
  auto fail = [](std::string_view what) { return CsrResult{{}, Error(openSslError(what))}; };
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail("cannot create a request");

  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The common name is added as UTF-8 with an explicit length, so it does not need a terminating
  // NUL.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return fail("invalid common name");
  }

  GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
  for (const std::string& name : names) {
    GENERAL_NAME* entry = nullptr;
    if (isIpAddress(name)) {
      // a2i_GENERAL_NAME parses the text into an IP entry. Every other name becomes a DNS entry
      // holding the name as an IA5 string.
      entry = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, name.c_str(), 0);
    } else {
      entry = GENERAL_NAME_new();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (entry && dns && ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) == 1) {
        GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
      } else {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        entry = nullptr;
      }
    }
    if (!entry) {
      GENERAL_NAMES_free(sans);
      return fail("invalid name " + name);
    }
    sk_GENERAL_NAME_push(sans, entry);
  }
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  // The extension is encoded with crit 0 (non-critical) into its own DER, so the names can be
  // freed right after. pop_free then releases the extension along with its stack.
  X509_EXTENSION* sanExtension = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans);
  GENERAL_NAMES_free(sans);
  bool added = sanExtension && sk_X509_EXTENSION_push(extensions, sanExtension) > 0 &&
               X509_REQ_add_extensions(req.get(), extensions) == 1;
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  if (!added) return fail("cannot add the subject alternative names");

  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail("cannot sign the request");
  }
  // i2d is called twice: first with no output to get the size, then into the buffer, which it
  // advances.
  int size = i2d_X509_REQ(req.get(), nullptr);
  if (size <= 0) return fail("cannot encode the request");
  std::string der(static_cast<std::size_t>(size), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return {std::move(der), Error()};
}

}  // namespace torvane::acme
