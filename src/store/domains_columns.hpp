// The bucket "Domains" keeps a record's owner and parent domain in columns of
// their own, so the panel can query them; these move them between the JSON
// value and the columns. Private to the store.
#pragma once

#include <string>
#include <string_view>

namespace torvane::store::internal {

struct DomainsRow {
  std::string value;
  std::string parentDomain;
  std::string owner;
};

// Write side: takes "parent_domain" and "owner" (when they are strings) out
// into columns and drops "is_subdomain"; a value that is not a JSON object is
// stored unchanged with empty columns.
DomainsRow splitDomainsValue(std::string_view value);

// Read side: puts non-empty columns back into the value, with "is_subdomain"
// true beside a parent domain; a stored value that is not a JSON object comes
// back unchanged.
std::string mergeDomainsValue(std::string_view stored, std::string_view parentDomain, std::string_view owner);

}  // namespace torvane::store::internal
