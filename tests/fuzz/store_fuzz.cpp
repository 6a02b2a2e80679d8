// Feeds outside text to the store: "Domains" values to the record decoder and
// the canonical writer (first byte even), Host headers to the recursive
// lookup over a small database (first byte odd).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <set>

#include "store/store.hpp"

namespace {

using namespace torvane::store;

const std::set<std::string> kRegistered = {"example.com", "www.shop.example.org", "a.b.c.example.net", "localhost"};

bool openSmallDatabase() {
  std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  dir += "/store_fuzz_" + std::to_string(getpid());
  detail::initDatabasesIn(dir);
  if (!mainDb()) abort();
  for (const std::string& name : kRegistered) {
    sqlPut(*mainDb(), "Domains", name, R"({"domain":")" + name + R"(","owner":"alice"})");
  }
  return true;
}

void checkCanonicalForm(std::string_view input) {
  std::optional<std::string> once = detail::canonicalJson(input);
  if (!once) return;
  // Invalid UTF-8 turns into an escaped U+FFFD on the first pass, written as
  // the character itself on the next; from then on the form is stable.
  std::optional<std::string> twice = detail::canonicalJson(*once);
  if (!twice) abort();
  if (detail::canonicalJson(*twice) != twice) abort();
}

void checkLookup(std::string_view host) {
  RecordPtr record = findDomainRecordRecursive(host);
  if (!record) return;
  if (host.size() > 253 || kRegistered.count(record->Domain) == 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = openSmallDatabase();
  (void)ready;
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    decodeDomainRecord(input);
    checkCanonicalForm(input);
  } else {
    checkLookup(input);
  }
  return 0;
}
