// PEM from files: the account key file, and a certificate directory's
// "fullchain.pem" and "privkey.pem" as the TLS listener loads them. The input
// is the chain, a line "--KEY--", then the key; the whole input is also read
// as an account key file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "certs/certs.hpp"
#include "certs/jose.hpp"

namespace {

const std::string& certificateRoot() {
  static const std::string root = [] {
    std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    dir += "/pem_fuzz_" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/example.com");
    return dir;
  }();
  return root;
}

void writeFile(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  torvane::acme::KeyResult account = torvane::acme::parseFirstPemAsP256Key(input);
  if (!account.key == !account.error) std::abort();  // exactly one of key and error

  std::size_t split = input.find("\n--KEY--\n");
  std::string_view chain = input.substr(0, split);
  std::string_view key = split == std::string_view::npos ? std::string_view() : input.substr(split + 9);
  writeFile(certificateRoot() + "/example.com/fullchain.pem", chain);
  writeFile(certificateRoot() + "/example.com/privkey.pem", key);
  torvane::CertificateStore store(certificateRoot());
  torvane::Error error;
  auto pair = store.getCertificate("example.com", error);
  if (!pair == !error) std::abort();
  return 0;
}
