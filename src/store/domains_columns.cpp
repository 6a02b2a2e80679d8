/*
 * Moves a Domains value's owner and parent domain between its JSON text and their own columns.
 * Splitting strips them and the derived subdomain flag, and merging restores them, both through
 * canonical JSON.
 */
#include "store/domains_columns.hpp"

#include "store/json.hpp"

namespace torvane::store::internal {
namespace {

std::string stringMember(const boost::json::object& object, std::string_view name) {
  const boost::json::value* member = object.if_contains(name);
  // A missing or non-string member gives empty text, which mergeDomainsValue reads as no column
  // value.
  if (member == nullptr || !member->is_string()) return {};
  return validUtf8(member->get_string());
}

}  // namespace

DomainsRow splitDomainsValue(std::string_view value) {
  auto parsed = readJson(value);
  if (!parsed || !parsed->is_object()) return {std::string(value), {}, {}};
  boost::json::object& object = parsed->get_object();
  DomainsRow row;
  row.parentDomain = stringMember(object, "parent_domain");
  row.owner = stringMember(object, "owner");
  object.erase("parent_domain");
  // Not stored, because merging rebuilds it from a non-empty parent domain.
  object.erase("is_subdomain");
  object.erase("owner");
  row.value = writeCanonicalJson(*parsed);
  return row;
}

std::string mergeDomainsValue(std::string_view stored, std::string_view parentDomain, std::string_view owner) {
  auto parsed = readJson(stored);
  if (!parsed || !parsed->is_object()) return std::string(stored);
  boost::json::object& object = parsed->get_object();
  if (!parentDomain.empty()) {
    object.insert_or_assign("parent_domain", parentDomain);
    object.insert_or_assign("is_subdomain", true);
  }
  if (!owner.empty()) object.insert_or_assign("owner", owner);
  return writeCanonicalJson(*parsed);
}

}  // namespace torvane::store::internal
