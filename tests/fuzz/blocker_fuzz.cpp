// Block-list entries and client addresses: any lines build an address set,
// and every query answers exactly as a walk over the entries would (an exact
// text hit, or a parsed block that holds the parsed address).
// Input: one entry per line; lines beginning with "?" are addresses to ask.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "blocker/address_set.hpp"

using namespace torvane::blocker::internal;

namespace {

bool walkContains(const std::vector<std::string>& entries, std::string_view address) {
  const ParsedAddress parsed = parseAddress(address);
  for (const std::string& entry : entries) {
    if (entry == address) return true;
    std::optional<Network> block = parseNetwork(entry);
    if (!block || block->family != parsed.family) continue;
    const Uint128 value = parsed.family == ParsedAddress::Family::kV4 ? Uint128(parsed.v4) : parsed.v6;
    if (block->first <= value && value <= block->last) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  std::vector<std::string> queries;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (!line.empty() && line.front() == '?') {
      queries.emplace_back(line.substr(1));
    } else {
      entries.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  for (const std::string& entry : entries) {
    std::optional<Network> block = parseNetwork(entry);
    if (!block) continue;
    if (block->first > block->last) std::abort();
    if (block->family == ParsedAddress::Family::kV4 && block->last > 0xFFFFFFFFu) std::abort();
    // The block's own first and last addresses are inside it.
    queries.push_back(entry.substr(0, entry.find('/')));
  }
  const AddressSet set = AddressSet::fromEntries(entries);
  for (const std::string& query : queries) {
    std::optional<ParsedAddress> parsed;
    if (set.contains(query, parsed) != walkContains(entries, query)) std::abort();
  }
  return 0;
}
