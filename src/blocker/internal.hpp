// Shared between the blocker's own files.
#pragma once

#include <cstdint>
#include <string_view>

namespace torvane::blocker::internal {

// Adds a block made by this process to the in-memory sets and remembers it
// until its record is known to be in the database, so that a reload that
// read the bucket before the record landed does not lift it. Gives the id
// to pass to blockStored once the write has ended (stored or not).
std::uint64_t addLocalBlock(std::string_view ip, std::string_view owner, std::string_view scope);
void blockStored(std::uint64_t id);

void clearBlockSets();

// What the lists say about an address for a domain of `owner`.
enum class ListVerdict { kWhitelisted, kBlocked, kNeither };
ListVerdict listVerdict(std::string_view ip, std::string_view owner);

}  // namespace torvane::blocker::internal
