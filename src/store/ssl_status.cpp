// Marks a hosted domain as having a certificate. The stored record is changed
// in place (one member set, everything else kept as the panel wrote it), so
// members this server does not know and an empty "aliases" table survive.
#include "store/json.hpp"
#include "store/store.hpp"

namespace torvane::store {

namespace {
constexpr std::string_view kDomainsBucket = "Domains";
}

SslMarkResult markDomainSslStatus(Database& db, std::string_view domain) {
  std::string key = toLower(domain);
  StoredValue stored = sqlGet(db, kDomainsBucket, key);
  if (stored.error) return {false, stored.error};
  if (stored.value.empty()) return {false, Error()};
  std::optional<boost::json::value> record = internal::readJson(stored.value);
  if (!record || !record->is_object()) return {true, Error("the stored record is not a JSON object")};
  record->as_object()["ssl_status"] = true;
  return {true, sqlPut(db, kDomainsBucket, key, internal::writeCanonicalJson(*record))};
}

}  // namespace torvane::store
