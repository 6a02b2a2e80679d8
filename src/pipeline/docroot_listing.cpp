// Directory listings of sites that allow them.
#include "pipeline/docroot_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace torvane::pipeline {
namespace {

// With no type in the entry, it falls back to fstatat relative to the open directory without
// following links, so a link to a directory is listed as a file, and a failed stat counts as not a
// directory.
bool isDirectoryEntry(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(dirFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

DirectoryListing readDirectoryListing(const std::string& path, const http::FileAccessPolicy& policy) {
  DirectoryListing out;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // The check runs on the opened descriptor, so the directory that passes it is the one that is
  // read.
  if (!http::openFileAllowed(fd, policy)) {
    ::close(fd);
    out.outcome = ListingOutcome::OutsideAllowedRoots;
    return out;
  }
  DIR* dir = ::fdopendir(fd);  // owns fd from here on
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  // Ordered by the bare names; the "/" of directories is added afterwards.
  std::vector<std::pair<std::string, bool>> found;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read after the loop to tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") found.emplace_back(std::move(name), isDirectoryEntry(fd, *entry));
    errno = 0;
  }
  bool failed = errno != 0;
  ::closedir(dir);
  // A failed read gives an empty default listing rather than a partial one.
  if (failed) return DirectoryListing{};
  std::sort(found.begin(), found.end());
  for (auto& [name, isDirectory] : found) out.entries.push_back(isDirectory ? name + "/" : name);
  out.outcome = ListingOutcome::Listed;
  return out;
}

std::string renderDirectoryListing(std::string_view urlPath, const std::vector<std::string>& entries) {
  std::string body = "<h2>Index of " + htmlEscape(urlPath) + "</h2><hr><ul>";
  // The root gets no parent link.
  if (urlPath != "/") body += "<li><a href=\"../\">../</a></li>";
  for (const std::string& name : entries) {
    std::string escaped = htmlEscape(name);
    body += "<li><a href=\"" + escaped + "\">" + escaped + "</a></li>";
  }
  body += "</ul><hr>";
  return body;
}

}  // namespace torvane::pipeline
