// Private to the pipeline folder: reading and rendering a directory listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace torvane::pipeline {

enum class ListingOutcome { Listed, Unreadable, OutsideAllowedRoots };

struct DirectoryListing {
  ListingOutcome outcome = ListingOutcome::Unreadable;
  // Entry names in ascending byte order; a directory (not a link to one)
  // carries a trailing "/". "." and ".." are not entries.
  std::vector<std::string> entries;
};

// Reads the directory at path, which must really lie where the policy allows.
DirectoryListing readDirectoryListing(const std::string& path, const http::FileAccessPolicy& policy);

// The listing page of urlPath: heading, parent link (except for "/"), one
// link per entry, names HTML-escaped and not percent-encoded.
std::string renderDirectoryListing(std::string_view urlPath, const std::vector<std::string>& entries);

}  // namespace torvane::pipeline
