// Decoding a "Domains" value into a DomainRecord, member by member, so that one
// member of the wrong type costs only its own field.
#include "store/json.hpp"
#include "store/store.hpp"

namespace torvane::store {
namespace {

namespace json = boost::json;

void readText(const json::object& object, std::string_view name, std::string& field) {
  const json::value* member = object.if_contains(name);
  if (member != nullptr && member->is_string()) field = internal::validUtf8(member->get_string());
}

void readBool(const json::object& object, std::string_view name, bool& field) {
  const json::value* member = object.if_contains(name);
  if (member != nullptr && member->is_bool()) field = member->get_bool();
}

// An integer literal that fits 64 bits; fractions and exponents do not count.
void readInteger(const json::object& object, std::string_view name, std::int64_t& field) {
  const json::value* member = object.if_contains(name);
  if (member != nullptr && member->is_int64()) field = member->get_int64();
}

// An alias whose target is not a string is kept with an empty target.
void readAliases(const json::object& object, DomainRecord& record) {
  const json::value* member = object.if_contains("aliases");
  if (member == nullptr || !member->is_object()) return;
  record.HasAliases = true;
  for (const auto& alias : member->get_object()) {
    const json::value& target = alias.value();
    record.Aliases[internal::validUtf8(alias.key())] =
        target.is_string() ? internal::validUtf8(target.get_string()) : std::string();
  }
}

}  // namespace

DomainRecord decodeDomainRecord(std::string_view text) {
  DomainRecord record;
  auto parsed = internal::readJson(text);
  if (!parsed || !parsed->is_object()) return record;
  const json::object& object = parsed->get_object();
  readText(object, "domain", record.Domain);
  readText(object, "owner", record.Owner);
  readText(object, "app_path", record.AppPath);
  readText(object, "php_version", record.PHPVersion);
  readBool(object, "ssl_status", record.SSLStatus);
  readText(object, "created_at", record.CreatedAt);
  readBool(object, "is_subdomain", record.IsSubdomain);
  readText(object, "parent_domain", record.ParentDomain);
  readAliases(object, record);
  readText(object, "service_type", record.ServiceType);
  readText(object, "tunnel_target", record.TunnelTarget);
  readInteger(object, "tunnel_port", record.TunnelPort);
  return record;
}

}  // namespace torvane::store
