// The HTTP layer alone over TLS: answers every request with 1 KiB from
// memory, so that h2load measures the HTTP/2 (or HTTP/1.1) machinery without
// the request pipeline. Used by bench/http2.sh; not a test.
//
//   http2_bench_server PORT CERT.pem KEY.pem
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/http.hpp"

namespace http = torvane::http;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CERT.pem KEY.pem\n", argv[0]);
    return 2;
  }
  FILE* certFile = std::fopen(argv[2], "r");
  FILE* keyFile = std::fopen(argv[3], "r");
  if (!certFile || !keyFile) return 1;
  X509* cert = PEM_read_X509(certFile, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  if (!cert || !key) return 1;

  http::ListenerConfig c;
  c.name = ":" + std::string(argv[1]);
  c.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  c.tls = true;
  c.selectCertificate = [cert, key](ssl_st* ssl, const char*) -> std::string {
    if (SSL_use_certificate(ssl, cert) != 1 || SSL_use_PrivateKey(ssl, key) != 1) return "no certificate";
    return {};
  };
  if (torvane::Error e = http::enableHttp2(c)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  static const std::string body(1024, 'x');
  http::Engine engine(http::usableProcessors());
  auto handler = [](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.header().set("Content-Type", "application/octet-stream");
    co_await w.write(body);
  };
  if (torvane::Error e = http::listen(engine, c, handler, nullptr)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  engine.run();
}
