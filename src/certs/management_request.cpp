// Decoding the management API's request and choosing the names of the order.
#include "certs/management_request.hpp"

#include <boost/json/stream_parser.hpp>

#include <algorithm>

#include "certs/jose.hpp"

namespace torvane::acme {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

}  // namespace

std::optional<SSLRequest> decodeSSLRequest(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after one complete value, so trailing bytes are ignored. finish runs only
  // when the value is still incomplete, which turns a truncated document into an error.
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return std::nullopt;
  boost::json::value v = parser.release();
  SSLRequest request;
  if (v.is_null()) return request;
  if (!v.is_object()) return std::nullopt;
  // Each member may be absent or null and then keeps its empty default. Any other non-string type
  // rejects the whole request.
  for (auto& [field, key] : {std::pair{&request.Domain, "domain"}, std::pair{&request.Email, "email"}}) {
    const boost::json::value* member = v.as_object().if_contains(key);
    if (!member || member->is_null()) continue;
    if (!member->is_string()) return std::nullopt;
    *field = std::string(member->get_string());
  }
  return request;
}

bool isCertifiableName(std::string_view name) {
  if (isIpAddress(name)) return true;
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::size_t label = 0;
  // The loop runs one past the end so the last label is checked too. "a..b" and "a.com." both fail
  // on an empty label.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > kMaxLabelLength) return false;
      label = 0;
      continue;
    }
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::vector<std::string> namesToCertify(const std::string& domain) {
  std::vector<std::string> names{domain};
  bool isWww = domain.rfind("www.", 0) == 0;
  if (!isWww && std::count(domain.begin(), domain.end(), '.') == 1) names.push_back("www." + domain);
  return names;
}

}  // namespace torvane::acme
