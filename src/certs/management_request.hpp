// The management API's request body and the names it orders. Private to the
// certificates subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::acme {

struct SSLRequest {
  std::string Domain;
  std::string Email;
};

// One JSON value from the front of the body; anything after it is ignored.
// "domain" and "email" must be strings (or null) when present; a null
// document is an empty request. Nothing for anything else.
std::optional<SSLRequest> decodeSSLRequest(std::string_view body);

// A host name of letters, digits, hyphens and underscores in dot-separated
// labels, or an IP address: the name becomes a directory of its own under
// the certificate root, so nothing else may pass.
bool isCertifiableName(std::string_view name);

// The domain first; a two-label domain is certified together with its
// "www." form.
std::vector<std::string> namesToCertify(const std::string& domain);

}  // namespace torvane::acme
