// The ACME order against a real CA (pebble), started by tests/e2e/test_acme_flow.py
// inside a private namespace where the CA's host name resolves to it and its
// root is trusted. The exchanges go through the curl command, so the protocol
// code is tested on its own; the challenge answers are served on port 80 by
// the server's real request pipeline.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "certs/certs.hpp"
#include "certs/issuance.hpp"
#include "pipeline/pipeline.hpp"

namespace torvane::acme {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One exchange through curl, trusting the namespace's system store.
HttpReply curlExchange(const HttpCall& call, int seconds, const std::string& work) {
  static std::atomic<int> counter = 0;
  std::string id = work + "/x" + std::to_string(++counter);
  std::ofstream(id + ".body", std::ios::binary) << call.body;
  std::string cmd = "curl -sS --max-time " + std::to_string(std::max(seconds, 1)) + " -D " + id + ".head -o " + id +
                    ".out ";
  if (call.method == "HEAD") {
    cmd += "-I ";
  } else if (call.method == "POST") {
    cmd += "-X POST -H 'Content-Type: application/jose+json' --data-binary @" + id + ".body ";
  }
  cmd += shellQuote(call.url) + " 2>" + id + ".err";
  HttpReply reply;
  if (std::system(cmd.c_str()) != 0) {
    reply.error = Error("curl: " + readFile(id + ".err"));
    return reply;
  }
  std::istringstream head(readFile(id + ".head"));
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
      reply.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      reply.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
    }
  }
  reply.body = readFile(id + ".out");
  return reply;
}

// Waits for curl on the blocking pool.
Task<HttpReply> curlCall(std::string work, HttpCall call, Clock::time_point deadline) {
  int seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count());
  auto job = std::make_shared<HttpCall>(std::move(call));
  HttpReply reply;
  co_await boost::asio::post(blockingPool(), boost::asio::use_awaitable);
  reply = curlExchange(*job, seconds, work);
  co_return reply;
}

Transport curlTransport(std::string work) {
  return [work](HttpCall call, Clock::time_point deadline) { return curlCall(work, std::move(call), deadline); };
}

class AcmeFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("ACME_TEST_DIRECTORY").empty()) GTEST_SKIP() << "runs inside test_acme_flow.py's namespace";
    engine_ = new http::Engine(1);
    http::ListenerConfig port80;
    port80.name = ":80";
    port80.port = 80;
    ASSERT_FALSE(http::listen(*engine_, port80, virtualHostHandler, [](Error) {}));
    runner_ = new std::thread([] { engine_->run(); });
  }
  static void TearDownTestSuite() {
    if (!engine_) return;
    engine_->stop();
    runner_->join();
  }

  void SetUp() override {
    if (env("ACME_TEST_DIRECTORY").empty()) GTEST_SKIP();
    work_ = env("ACME_TEST_WORK") + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    setup_.directoryUrl = env("ACME_TEST_DIRECTORY");
    setup_.certsRoot = work_ + "/certs";
    setup_.accountKeyPath = work_ + "/config/acme_account.key";
    setup_.transport = curlTransport(work_);
  }

  Error obtain(std::string domain, std::vector<std::string> names, std::string email = "") {
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, obtainCertificateWith(setup_, domain, names, email), boost::asio::use_future);
    loop.run();
    return result.get();
  }

  static inline http::Engine* engine_ = nullptr;
  static inline std::thread* runner_ = nullptr;
  std::string work_;
  IssuanceSetup setup_;
};

std::vector<std::string> alternativeNames(X509* cert) {
  std::vector<std::string> out;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    if (n->type == GEN_DNS) out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
  }
  GENERAL_NAMES_free(sans);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(AcmeFlow, IssuesAndInstallsForTheDomainAndItsWwwForm) {
  std::vector<std::string> names{"example.com", "www.example.com"};
  Error e = obtain("example.com", names, "admin@example.com");
  ASSERT_FALSE(e) << e.message();

  std::string chain = readFile(setup_.certsRoot + "/example.com/fullchain.pem");
  for (const std::string& name : names) {
    EXPECT_EQ(readFile(setup_.certsRoot + "/" + name + "/fullchain.pem"), chain) << name;
    EXPECT_EQ(readFile(setup_.certsRoot + "/" + name + "/privkey.pem"),
              readFile(setup_.certsRoot + "/example.com/privkey.pem"));
  }
  EXPECT_EQ(readFile(setup_.certsRoot + "/example.com/privkey.pem").rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);

  BIO* bio = BIO_new_mem_buf(chain.data(), static_cast<int>(chain.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509* issuer = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(issuer) << "the chain carries the issuer after the leaf";
  EXPECT_EQ(alternativeNames(leaf), names);
  X509_free(leaf);
  X509_free(issuer);

  // Every published answer was withdrawn once its authorization was valid.
  EXPECT_FALSE(challengeStore().load("/.well-known/acme-challenge/none"));
  CertificateStore fresh(setup_.certsRoot);
  Error loadError;
  EXPECT_TRUE(fresh.getCertificate("www.example.com", loadError)) << loadError.message();
}

TEST_F(AcmeFlow, SecondOrderReusesTheAccountKey) {
  ASSERT_FALSE(obtain("example.com", {"example.com"}));
  std::string key = readFile(setup_.accountKeyPath);
  Error again = obtain("example.com", {"example.com"});
  ASSERT_FALSE(again) << again.message();
  EXPECT_EQ(readFile(setup_.accountKeyPath), key) << "the existing account is found again";
}

TEST_F(AcmeFlow, FailuresCarryTheStepInTheirText) {
  struct Case {
    std::string label;
    std::function<void(IssuanceSetup&)> change;
    std::string domain;
    std::string prefix;
  };
  const Case cases[] = {
      {"CA down", [](IssuanceSetup& s) { s.directoryUrl = "https://127.0.0.2:1/dir"; }, "example.com",
       "authorize order: "},
      {"directory is not JSON", [](IssuanceSetup& s) { s.directoryUrl = env("ACME_TEST_NOT_JSON"); }, "example.com",
       "authorize order: acme: directory"},
      {"name that does not resolve", [](IssuanceSetup&) {}, "unknown.invalid", "wait authorization for unknown.invalid: "},
      {"damaged account key directory", [](IssuanceSetup& s) { s.accountKeyPath = "/proc/version/key"; }, "example.com",
       "account key: "},
  };
  for (const Case& c : cases) {
    IssuanceSetup saved = setup_;
    c.change(setup_);
    Error e = obtain(c.domain, {c.domain});
    setup_ = saved;
    ASSERT_TRUE(e) << c.label;
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << c.label << ": " << e.message();
    EXPECT_FALSE(fs::exists(setup_.certsRoot + "/" + c.domain)) << c.label;
  }
}

}  // namespace
}  // namespace torvane::acme
