// The management API's request body: any bytes decode to a request or to
// "Invalid request", and a name that passes the check is safe to use as a
// directory under the certificate root.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certs/management_request.hpp"

namespace {

// What a directory name under the certificate root must never be or hold.
bool safeAsDirectoryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<torvane::acme::SSLRequest> request = torvane::acme::decodeSSLRequest(body);
  if (!request || !torvane::acme::isCertifiableName(request->Domain)) return 0;
  std::vector<std::string> names = torvane::acme::namesToCertify(request->Domain);
  if (names.empty() || names.front() != request->Domain || names.size() > 2) std::abort();
  for (const std::string& name : names) {
    if (!safeAsDirectoryName(name)) std::abort();
  }
  return 0;
}
