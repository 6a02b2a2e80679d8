// Keys, signatures, requests and files of the ACME issuance, and the
// challenge store's sweep.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "certs/certs.hpp"
#include "certs/files.hpp"
#include "certs/issuance.hpp"
#include "certs/jose.hpp"
#include "tests/support/local_server.hpp"

namespace torvane::acme {
namespace {

namespace fs = std::filesystem;

// A P-256 key made with the openssl command; its thumbprint was computed
// apart from this code (SHA-256 over the JWK members in RFC 7638 order).
constexpr std::string_view kFixtureKey =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIOUxkBDst3V3jwuTd2Vpq585mg2HLabbK8NxC9daShGcoAoGCCqGSM49\n"
    "AwEHoUQDQgAEPTJbBViKOt2cMbodOz0NLVzqDmyI2G4NNcNGr4A0G8w3rlWkl+u/\n"
    "pR2lxoegeOxcNpn5uVgrxorGgCvuE7JcyQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kFixtureJwk =
    R"({"crv":"P-256","kty":"EC","x":"PTJbBViKOt2cMbodOz0NLVzqDmyI2G4NNcNGr4A0G8w","y":"N65VpJfrv6UdpcaHoHjsXDaZ-blYK8aKxoAr7hOyXMk"})";
constexpr std::string_view kFixtureThumbprint = "OXdYLRJejZ_FogB9nzmZumv0-rfD_44ugMOm6ew-7e8";

std::string uniqueDir() {
  static int counter = 0;
  std::string dir = ::testing::TempDir() + "certs_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  fs::create_directories(dir);
  return dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string base64urlDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    bits = bits << 6 | static_cast<unsigned>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  return out;
}

// The three members of a flattened JWS, in the order this code writes them.
struct JwsParts {
  std::string protected64, payload64, signature64;
};
JwsParts splitJws(const std::string& json) {
  auto value = [&](std::string_view key) {
    std::string marker = "\"" + std::string(key) + "\":\"";
    auto start = json.find(marker);
    if (start == std::string::npos) return std::string();
    start += marker.size();
    return json.substr(start, json.find('"', start) - start);
  };
  return {value("protected"), value("payload"), value("signature")};
}

TEST(Base64Url, EncodesWithoutPadding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(base64url(in), out) << in;
}

TEST(AccountKeyText, FirstPemBlockMustBeAP256Key) {
  EVP_PKEY* other = EVP_EC_gen("P-384");
  ASSERT_TRUE(other);
  std::string p384Pem;
  ASSERT_FALSE(encodeSec1Pem(other, p384Pem));
  EVP_PKEY_free(other);
  std::string relabelled(kFixtureKey);
  relabelled.replace(relabelled.find("EC PRIVATE KEY"), 14, "SOMETHING ELSE");
  relabelled.replace(relabelled.find("EC PRIVATE KEY"), 14, "SOMETHING ELSE");

  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(kFixtureKey), true},
      {relabelled, true},  // the block's type is not examined
      {std::string(kFixtureKey) + "trailing text", true},
      {"", false},
      {"not a key at all", false},
      {std::string(kFixtureKey.substr(0, 60)), false},  // cut short
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", false},
      {p384Pem, false},  // ES256 needs P-256
  };
  for (const Case& c : cases) {
    KeyResult parsed = parseFirstPemAsP256Key(c.text);
    EXPECT_EQ(!parsed.error, c.accepted) << c.text;
    EXPECT_EQ(parsed.key != nullptr, c.accepted) << c.text;
  }
}

TEST(AccountKeyText, JwkThumbprintAndKeyAuthorization) {
  KeyResult key = parseFirstPemAsP256Key(kFixtureKey);
  ASSERT_FALSE(key.error) << key.error.message();
  EXPECT_EQ(publicJwk(key.key.get()), kFixtureJwk);
  EXPECT_EQ(jwkThumbprint(key.key.get()), kFixtureThumbprint);
  EXPECT_EQ(keyAuthorization("tok-EN_1", key.key.get()), "tok-EN_1." + std::string(kFixtureThumbprint));
}

TEST(AccountKeyText, NewKeysRoundTripThroughSec1Pem) {
  KeyResult fresh = generateP256Key();
  ASSERT_FALSE(fresh.error);
  std::string pem;
  ASSERT_FALSE(encodeSec1Pem(fresh.key.get(), pem));
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u) << pem;
  KeyResult again = parseFirstPemAsP256Key(pem);
  ASSERT_FALSE(again.error);
  EXPECT_EQ(jwkThumbprint(again.key.get()), jwkThumbprint(fresh.key.get()));
}

TEST(Jws, Es256SignatureVerifiesWithThePublicKey) {
  KeyResult key = parseFirstPemAsP256Key(kFixtureKey);
  ASSERT_FALSE(key.error);
  const std::string header = R"({"alg":"ES256","nonce":"n1","url":"https://ca.test/acct"})";
  for (std::string payload : {std::string(R"({"termsOfServiceAgreed":true})"), std::string()}) {
    SignedBody body = signJws(key.key.get(), header, payload);
    ASSERT_FALSE(body.error);
    JwsParts parts = splitJws(body.json);
    EXPECT_EQ(base64urlDecode(parts.protected64), header);
    EXPECT_EQ(base64urlDecode(parts.payload64), payload);
    std::string raw = base64urlDecode(parts.signature64);
    ASSERT_EQ(raw.size(), 64u) << "r and s, 32 bytes each";

    // Rebuild the DER form from r || s and verify over "protected.payload".
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::string input = parts.protected64 + "." + parts.payload64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.key.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derLen),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()),
              1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
  }
}

TEST(CertificateRequest, CommonNameAndAlternativeNamesByKind) {
  KeyResult key = generateP256Key();
  ASSERT_FALSE(key.error);
  std::vector<std::string> names{"example.com", "www.example.com", "192.0.2.7", "2001:db8::1"};
  CsrResult csr = makeCsr(key.key.get(), "example.com", names);
  ASSERT_FALSE(csr.error) << csr.error.message();

  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(csr.der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csr.der.size()));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req, key.key.get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "example.com");
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req)), 1);

  std::vector<std::string> found;
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req);
  GENERAL_NAMES* sans = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(sans);
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) {
      found.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      found.push_back("IP:" + std::to_string(ASN1_STRING_length(n->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(sans);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(req);
  EXPECT_EQ(found, (std::vector<std::string>{"DNS:example.com", "DNS:www.example.com", "IP:4 bytes", "IP:16 bytes"}));
}

TEST(CertificateRequest, NamesThatAreAddresses) {
  const std::pair<std::string_view, bool> cases[] = {
      {"192.0.2.7", true}, {"::1", true},           {"2001:db8::1", true}, {"example.com", false},
      {"1.2.3", false},    {"192.0.2.7.nip", false}, {"", false},          {"[::1]", false},
  };
  for (auto [name, ip] : cases) EXPECT_EQ(isIpAddress(name), ip) << name;
}

// ---- files -----------------------------------------------------------------

TEST(AccountKeyFile, CreatedOnceThenReused) {
  std::string dir = uniqueDir();
  std::string path = dir + "/config/acme_account.key";
  KeyResult first = loadOrCreateAccountKeyAt(path);
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/config"), 0700u);
  EXPECT_EQ(readFile(path).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  KeyResult second = loadOrCreateAccountKeyAt(path);
  ASSERT_FALSE(second.error);
  EXPECT_EQ(jwkThumbprint(second.key.get()), jwkThumbprint(first.key.get()));
  fs::remove_all(dir);
}

TEST(AccountKeyFile, DamagedKeyIsReplacedAndTheNewOneKept) {
  std::string dir = uniqueDir();
  std::string path = dir + "/acme_account.key";
  for (std::string damaged : {std::string("garbage"), std::string(kFixtureKey.substr(0, 90)), std::string()}) {
    writeFile(path, damaged);
    KeyResult replaced = loadOrCreateAccountKeyAt(path);
    ASSERT_FALSE(replaced.error) << damaged;
    KeyResult stored = parseFirstPemAsP256Key(readFile(path));
    ASSERT_FALSE(stored.error) << damaged;
    EXPECT_EQ(jwkThumbprint(stored.key.get()), jwkThumbprint(replaced.key.get()));
  }
  EXPECT_EQ(fs::directory_entry(dir).exists() ? std::distance(fs::directory_iterator(dir), fs::directory_iterator()) : 0,
            1) << "no temporary file left beside the key";
  fs::remove_all(dir);
}

TEST(AccountKeyFile, ConcurrentFirstOrdersShareOneKey) {
  std::string dir = uniqueDir();
  std::string path = dir + "/acme_account.key";
  std::vector<std::string> thumbprints(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < thumbprints.size(); ++i) {
    threads.emplace_back([&, i] {
      KeyResult key = loadOrCreateAccountKeyAt(path);
      if (!key.error) thumbprints[i] = jwkThumbprint(key.key.get());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(thumbprints.begin(), thumbprints.end()).size(), 1u);
  EXPECT_FALSE(thumbprints[0].empty());
  fs::remove_all(dir);
}

TEST(AccountKeyFile, UnwritableDirectoryGivesTheSaveError) {
  std::string dir = uniqueDir();
  writeFile(dir + "/config", "a file where the directory should be");
  KeyResult key = loadOrCreateAccountKeyAt(dir + "/config/acme_account.key");
  ASSERT_TRUE(key.error);
  EXPECT_EQ(key.error.message().find("mkdir"), 0u) << key.error.message();
  fs::remove_all(dir);
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CertificateFiles, PairIsInstalledWithItsModesAndReplacedWhole) {
  std::string root = uniqueDir() + "/certs";
  ASSERT_FALSE(installCertificatePair(root, "Example.com", "chain-1", "key-1"));
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/Example.com"), 0700u);
  EXPECT_EQ(modeOf(root + "/Example.com/fullchain.pem"), 0644u);
  EXPECT_EQ(modeOf(root + "/Example.com/privkey.pem"), 0600u);
  EXPECT_EQ(readFile(root + "/Example.com/fullchain.pem"), "chain-1");

  // Files placed beside the pair by other means survive a renewal.
  writeFile(root + "/Example.com/README", "kept");
  fs::create_directories(root + "/Example.com/archive");
  ASSERT_FALSE(installCertificatePair(root, "Example.com", "chain-2", "key-2"));
  EXPECT_EQ(readFile(root + "/Example.com/fullchain.pem"), "chain-2");
  EXPECT_EQ(readFile(root + "/Example.com/privkey.pem"), "key-2");
  EXPECT_EQ(readFile(root + "/Example.com/README"), "kept");
  EXPECT_TRUE(fs::is_directory(root + "/Example.com/archive"));
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{"Example.com"}) << "no staging directory left";
  fs::remove_all(fs::path(root).parent_path());
}

TEST(CertificateFiles, FailuresLeaveTheOldPairAndNoStaging) {
  std::string base = uniqueDir();
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> prepare;
    std::string errorStart;
  };
  const Case cases[] = {
      {"root-is-a-file", [](const std::string& root) { writeFile(root, "x"); }, "create cert dir: "},
      {"name-is-a-file",
       [](const std::string& root) {
         fs::create_directories(root);
         writeFile(root + "/name-is-a-file", "x");
       },
       "create cert dir: "},
  };
  for (const Case& c : cases) {
    std::string root = base + "/" + c.name;
    c.prepare(root);
    Error e = installCertificatePair(root, c.name, "chain", "key");
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.message().rfind(c.errorStart, 0), 0u) << e.message();
    if (fs::is_directory(root)) {
      EXPECT_EQ(entriesOf(root), std::vector<std::string>{c.name});
    }
  }
  fs::remove_all(base);
}

// ---- challenge store ---------------------------------------------------------

TEST(ChallengeSweep, DeletesOnlyAnswersOlderThanTheCutoff) {
  ChallengeStore store;
  auto now = ChallengeStore::Clock::now();
  store.store("/.well-known/acme-challenge/old", "a", now - std::chrono::minutes(61));
  store.store("/.well-known/acme-challenge/fresh", "b", now - std::chrono::minutes(5));
  EXPECT_EQ(store.sweep(now - std::chrono::hours(1)), 1u);
  EXPECT_FALSE(store.load("/.well-known/acme-challenge/old"));
  EXPECT_EQ(store.load("/.well-known/acme-challenge/fresh"), "b");
  // Storing again renews the entry's date.
  store.store("/.well-known/acme-challenge/fresh", "c", now);
  EXPECT_EQ(store.sweep(now - std::chrono::minutes(1)), 0u);
  EXPECT_EQ(store.load("/.well-known/acme-challenge/fresh"), "c");
}

// ---- the CA's polling instructions -----------------------------------------------

// A CA that answers from a list, one reply per exchange.
Transport scriptedCa(std::vector<HttpReply> replies) {
  auto queue = std::make_shared<std::deque<HttpReply>>(replies.begin(), replies.end());
  return [queue](HttpCall, Clock::time_point) -> Task<HttpReply> {
    HttpReply reply;
    if (queue->empty()) {
      reply.error = Error("the CA has nothing more to say");
    } else {
      reply = queue->front();
      queue->pop_front();
    }
    co_return reply;
  };
}

HttpReply caReply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Replay-Nonce", "nonce");
  return HttpReply{status, std::move(headers), std::move(body), Error()};
}

TEST(AuthorizationPolling, RetryAfterBeyondTheDeadlineEndsTheWait) {
  const std::string directory =
      R"({"newNonce":"https://ca.example/nonce","newAccount":"https://ca.example/acct","newOrder":"https://ca.example/order"})";
  for (std::string retryAfter : {"Fri, 31 Dec 9999 23:59:59 GMT", "999999999", "301"}) {
    SCOPED_TRACE(retryAfter);
    Transport ca = scriptedCa({caReply(200, directory), caReply(200, ""),
                               caReply(200, "{}", {{"Location", "https://ca.example/acct/1"}}),
                               caReply(200, R"({"status":"pending"})", {{"Retry-After", retryAfter}})});
    Client client(generateP256Key().key, "https://ca.example/directory", ca, Clock::now() + std::chrono::seconds(300));
    boost::asio::io_context loop;
    const std::string authorization = "https://ca.example/authz/1";  // outlives the coroutine
    auto waited = boost::asio::co_spawn(loop, client.waitAuthorization(authorization), boost::asio::use_future);
    loop.run();
    Error e = waited.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "acme: deadline exceeded while waiting for validation");
  }
}

TEST(NonceRefusals, RetriedWithTheFreshNonceUpToABound) {
  const std::string directory =
      R"({"newNonce":"https://ca.example/nonce","newAccount":"https://ca.example/acct","newOrder":"https://ca.example/order"})";
  const HttpReply refusal = caReply(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})");
  for (int refusals : {5, 10, 11}) {
    SCOPED_TRACE(refusals);
    std::vector<HttpReply> script{caReply(200, directory), caReply(200, "")};
    script.insert(script.end(), refusals, refusal);
    script.push_back(caReply(201, "{}", {{"Location", "https://ca.example/acct/1"}}));
    Client client(generateP256Key().key, "https://ca.example/directory", scriptedCa(script),
                  Clock::now() + std::chrono::seconds(300));
    boost::asio::io_context loop;
    auto registered = boost::asio::co_spawn(loop, client.registerAccount({}), boost::asio::use_future);
    loop.run();
    Error e = registered.get();
    if (refusals <= 10) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e.message().find("badNonce"), std::string::npos) << e.message();
    }
  }
}

// ---- the production transport ------------------------------------------------

// A CA stand-in on a loopback port: the HTTP layer's own server, which
// answers by the request path and counts what it was asked.
class LocalCa {
 public:
  LocalCa() {
    http::ListenerConfig config;
    config.name = ":ca";
    config.loopbackOnly = true;
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      config.port = testsupport::freePort();
      if (!http::listen(engine_, config, [this](http::ResponseWriter& w, http::Request& r) { return answer(w, r); },
                        [](Error) {})) {
        port_ = config.port;
      }
    }
    thread_ = std::thread([this] { engine_.run(); });
  }
  ~LocalCa() {
    engine_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int requests() const { return requests_; }

 private:
  http::Task<void> answer(http::ResponseWriter& w, http::Request& r) {
    ++requests_;
    std::string body;
    char buf[4096];
    for (http::BodyRead got; (got = co_await r.readBody(buf)).bytes > 0 && !got.error;) body.append(buf, got.bytes);
    if (r.path == "/slow") {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
      boost::system::error_code ignored;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
    w.header().set("Replay-Nonce", "nonce-" + std::string(r.method));
    w.header().set("Location", "https://ca.example/acct/1");
    w.header().set("X-Seen", std::string(r.header.get("Content-Type")) + "|" + std::string(r.header.get("User-Agent")));
    w.writeHeader(r.path == "/created" ? 201 : 200);
    if (r.path == "/huge") {
      std::string chunk(64 * 1024, 'x');
      for (int i = 0; i < 20; ++i) co_await w.write(chunk);
    } else {
      co_await w.write("got:" + body);
    }
  }

  http::Engine engine_{1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

HttpReply exchange(HttpCall call, Clock::duration timeLeft) {
  boost::asio::io_context loop;
  Transport transport = productionSetup().transport;
  auto reply = boost::asio::co_spawn(loop, transport(std::move(call), Clock::now() + timeLeft), boost::asio::use_future);
  loop.run();
  return reply.get();
}

TEST(ProductionTransport, CarriesTheExchangeAndGivesUpAtTheDeadline) {
  LocalCa ca;
  struct Case {
    std::string name;
    HttpCall call;
    Clock::duration timeLeft;
    int status;  // 0: the exchange fails
    std::string body;
  };
  const std::vector<Case> cases = {
      {"signed POST", {"POST", ca.url("/created"), "{\"protected\":\"x\"}"}, std::chrono::seconds(20), 201,
       "got:{\"protected\":\"x\"}"},
      {"nonce HEAD", {"HEAD", ca.url("/nonce"), ""}, std::chrono::seconds(20), 200, ""},
      {"directory GET", {"GET", ca.url("/directory"), ""}, std::chrono::seconds(20), 200, "got:"},
      {"CA slower than the order's time", {"GET", ca.url("/slow"), ""}, std::chrono::milliseconds(300), 0, ""},
      {"time already up", {"GET", ca.url("/directory"), ""}, std::chrono::seconds(-1), 0, ""},
      {"answer larger than any ACME reply", {"GET", ca.url("/huge"), ""}, std::chrono::seconds(20), 0, ""},
      {"CA down", {"GET", "http://127.0.0.1:1/directory", ""}, std::chrono::seconds(20), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = exchange(c.call, c.timeLeft);
    if (c.status == 0) {
      EXPECT_TRUE(reply.error);
      continue;
    }
    ASSERT_FALSE(reply.error) << reply.error.message();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("replay-nonce"), "nonce-" + c.call.method);
    EXPECT_EQ(reply.header("Location"), "https://ca.example/acct/1");
    std::string contentType = c.call.method == "POST" ? "application/jose+json" : "";
    EXPECT_EQ(reply.header("X-Seen"), contentType + "|Torvane-web/0.0.193");
  }
  // A deadline that has passed sends nothing.
  EXPECT_EQ(ca.requests(), 5);
}

}  // namespace
}  // namespace torvane::acme
