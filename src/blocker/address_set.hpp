// A set of address entries as the block lists and the whitelist hold them:
// exact texts, and CIDR blocks indexed once so that a check costs a hash
// look-up and a binary search instead of a walk over every entry. Private to
// the blocker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace torvane::blocker::internal {

using Uint128 = unsigned __int128;

// A client address parsed for the CIDR tests. An IPv4-mapped IPv6 address
// counts as the IPv4 address it carries.
struct ParsedAddress {
  enum class Family { kNone, kV4, kV6 };
  Family family = Family::kNone;
  std::uint32_t v4 = 0;
  Uint128 v6 = 0;
};
ParsedAddress parseAddress(std::string_view text);

// An entry's CIDR block as an inclusive range; nullopt for an entry without
// "/" or one that does not parse ("198.51.100.0/33", a zone, a sign).
// An IPv6 block inside the IPv4-mapped prefix is the IPv4 block it covers.
struct Network {
  ParsedAddress::Family family = ParsedAddress::Family::kNone;
  Uint128 first = 0;
  Uint128 last = 0;
};
std::optional<Network> parseNetwork(std::string_view entry);

// Sorted, merged, inclusive ranges of one family.
template <class Value>
class RangeIndex {
 public:
  void add(Value first, Value last) { ranges_.emplace_back(first, last); }
  void seal();  // sorts and merges; call after the last add
  bool contains(Value v) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<Value, Value>> ranges_;
};

class AddressSet {
 public:
  // Builds the set from entry texts: each is an exact entry, and one that
  // holds "/" and parses is a CIDR block as well.
  static AddressSet fromEntries(const std::vector<std::string>& entries);

  // Adds an exact entry only; the blocker's own blocks are single addresses.
  void addExact(std::string_view text);

  // True when the text is an entry or a CIDR block of the set holds the
  // address. `parsed` is filled on first need, so one parse serves every set.
  bool contains(std::string_view text, std::optional<ParsedAddress>& parsed) const;

  std::size_t size() const { return exact_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> exact_;
  RangeIndex<std::uint32_t> v4_;
  RangeIndex<Uint128> v6_;
};

}  // namespace torvane::blocker::internal
