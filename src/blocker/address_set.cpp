// Address entries: parsing addresses and CIDR blocks, and the index that
// answers "is this address inside any block" in logarithmic time.
#include "blocker/address_set.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace torvane::blocker::internal {
namespace {

using Family = ParsedAddress::Family;

Uint128 fromBytes(const unsigned char* bytes) {
  Uint128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | bytes[i];
  return v;
}

constexpr Uint128 kMappedPrefix = Uint128(0xFFFF) << 32;  // ::ffff:0:0/96

bool isV4Mapped(Uint128 v) { return (v >> 32) == 0xFFFF; }

// Longest accepted prefix-length text: digits only; a value too large for
// any family stops the parse, as it does in the panel's own reader.
std::optional<unsigned> parsePrefixLength(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xFFFFFF) return std::nullopt;
  }
  return n;
}

// Text without a NUL, NUL-terminated for inet_pton; longer texts are no
// address of either family.
bool toCString(std::string_view text, char (&out)[64]) {
  if (text.size() >= sizeof(out) || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// The address as written: a 4-byte or a 16-byte form, without the mapping
// of IPv6 texts to IPv4 (a block's size depends on how its address is written).
struct WrittenAddress {
  bool isV4Text = false;
  std::uint32_t v4 = 0;
  Uint128 v6 = 0;
};

std::optional<WrittenAddress> parseWritten(std::string_view text) {
  char buffer[64];
  if (!toCString(text, buffer)) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, buffer, &v4) == 1) return WrittenAddress{true, ntohl(v4.s_addr), 0};
  in6_addr v6{};
  if (inet_pton(AF_INET6, buffer, &v6) == 1) return WrittenAddress{false, 0, fromBytes(v6.s6_addr)};
  return std::nullopt;
}

template <class Value>
Value maskOf(unsigned prefix) {
  constexpr unsigned bits = sizeof(Value) * 8;
  return prefix == 0 ? Value(0) : static_cast<Value>(~Value(0) << (bits - prefix));
}

}  // namespace

ParsedAddress parseAddress(std::string_view text) {
  ParsedAddress out;
  std::optional<WrittenAddress> written = parseWritten(text);
  if (!written) return out;
  if (written->isV4Text) {
    out.family = Family::kV4;
    out.v4 = written->v4;
  } else if (isV4Mapped(written->v6)) {
    out.family = Family::kV4;
    out.v4 = static_cast<std::uint32_t>(written->v6);
  } else {
    out.family = Family::kV6;
    out.v6 = written->v6;
  }
  return out;
}

std::optional<Network> parseNetwork(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<WrittenAddress> written = parseWritten(entry.substr(0, slash));
  std::optional<unsigned> prefix = parsePrefixLength(entry.substr(slash + 1));
  if (!written || !prefix) return std::nullopt;
  if (written->isV4Text) {
    if (*prefix > 32) return std::nullopt;
    const std::uint32_t mask = maskOf<std::uint32_t>(*prefix);
    const std::uint32_t first = written->v4 & mask;
    return Network{Family::kV4, first, first | ~mask};
  }
  if (*prefix > 128) return std::nullopt;
  const Uint128 mask = maskOf<Uint128>(*prefix);
  const Uint128 first = written->v6 & mask;
  const Uint128 last = first | ~mask;
  // A block inside ::ffff:0:0/96 covers IPv4 addresses, which are checked
  // in their IPv4 form.
  if (*prefix >= 96 && (first & ~Uint128(0xFFFFFFFF)) == kMappedPrefix) {
    return Network{Family::kV4, first & 0xFFFFFFFF, last & 0xFFFFFFFF};
  }
  return Network{Family::kV6, first, last};
}

template <class Value>
void RangeIndex<Value>::seal() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<Value, Value>> merged;
  for (const auto& r : ranges_) {
    // Adjacent ranges merge too; last + 1 cannot overflow while a later range exists.
    if (!merged.empty() && (r.first <= merged.back().second || r.first - 1 == merged.back().second)) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

template <class Value>
bool RangeIndex<Value>::contains(Value v) const {
  // The last range that starts at or before v is the only candidate.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                             [](Value x, const std::pair<Value, Value>& r) { return x < r.first; });
  if (it == ranges_.begin()) return false;
  return v <= std::prev(it)->second;
}

template class RangeIndex<std::uint32_t>;
template class RangeIndex<Uint128>;

AddressSet AddressSet::fromEntries(const std::vector<std::string>& entries) {
  AddressSet set;
  set.exact_.reserve(entries.size());
  for (const std::string& entry : entries) {
    set.exact_.insert(entry);
    std::optional<Network> block = parseNetwork(entry);
    if (!block) continue;
    if (block->family == Family::kV4) {
      set.v4_.add(static_cast<std::uint32_t>(block->first), static_cast<std::uint32_t>(block->last));
    } else {
      set.v6_.add(block->first, block->last);
    }
  }
  set.v4_.seal();
  set.v6_.seal();
  return set;
}

void AddressSet::addExact(std::string_view text) { exact_.emplace(text); }

bool AddressSet::contains(std::string_view text, std::optional<ParsedAddress>& parsed) const {
  // Most sets are empty on most servers: no hashing of the text for them.
  if (!exact_.empty() && exact_.find(text) != exact_.end()) return true;
  if (v4_.empty() && v6_.empty()) return false;
  if (!parsed) parsed = parseAddress(text);
  switch (parsed->family) {
    case Family::kV4: return v4_.contains(parsed->v4);
    case Family::kV6: return v6_.contains(parsed->v6);
    case Family::kNone: return false;
  }
  return false;
}

}  // namespace torvane::blocker::internal
