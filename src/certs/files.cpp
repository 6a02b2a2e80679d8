// Account key and certificate files, each replaced in one rename.
#include "certs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace torvane::acme {

namespace {

// The default argument reads errno at the call, so this must be called before anything else can
// change errno.
Error systemError(std::string_view op, const std::string& path, int err = errno) {
  return Error(format("%s %s: %s", op, path, std::strerror(err)));
}

// Worked examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".". For "/" itself the
// result is "/" again.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may accept fewer bytes than asked, so the loop advances by what was written and retries on
// EINTR. The fsync puts the content on disk before any rename makes the file visible.
Error writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return systemError("sync", path);
  return Error();
}

// Best effort: an open or fsync failure is ignored. When it succeeds, the preceding rename in the
// directory becomes durable.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a new file that must not exist yet.
Error writeNewFile(const std::string& path, std::string_view content, mode_t mode) {
  // O_EXCL makes the open fail if the path exists, so nothing is ever overwritten. The fchmod sets
  // the exact mode, because the mode given to open is reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return systemError("open", path);
  Error e;
  if (::fchmod(fd, mode) != 0) e = systemError("chmod", path);
  if (!e) e = writeAll(fd, content, path);
  if (::close(fd) != 0 && !e) e = systemError("close", path);
  // On any failure after a successful open, the partial file is removed.
  if (e) ::unlink(path.c_str());
  return e;
}

// Returns an empty list when the directory cannot be opened; "." and ".." are skipped.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Removes the files of a directory made by this code and the directory.
void removeDirectory(const std::string& dir) {
  // Only entries that unlink can remove go away; if one remains, rmdir fails and the directory
  // stays.
  for (const std::string& name : directoryEntries(dir)) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

bool isCertificateFile(std::string_view name) { return name == "fullchain.pem" || name == "privkey.pem"; }

// Hard-links the old directory's other regular files into the new one so
// that they stay visible through the swap.
void carryOverFiles(const std::string& oldDir, const std::string& newDir) {
  for (const std::string& name : directoryEntries(oldDir)) {
    if (isCertificateFile(name)) continue;
    struct stat st {};
    std::string from = oldDir + "/" + name;
    // lstat keeps symlinks from being followed, so only real regular files are linked. A failed
    // link is ignored, and that file is then missing from the live directory after the swap.
    if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::link(from.c_str(), (newDir + "/" + name).c_str());
  }
}

// After the swap: moves what could not be linked (directories, links) into the
// live directory and removes the rest of the old one.
void retireOldDirectory(const std::string& oldDir, const std::string& liveDir) {
  // After the exchange, oldDir is the staging path holding the former live files. Each regular
  // file there was linked into the new directory, so unlinking it only removes the extra name.
  for (const std::string& name : directoryEntries(oldDir)) {
    std::string from = oldDir + "/" + name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ::unlink(from.c_str());
    } else {
      ::rename(from.c_str(), (liveDir + "/" + name).c_str());
    }
  }
  ::rmdir(oldDir.c_str());
}

std::mutex& nameLocksMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// One lock per certificate name, kept for the life of the process (names are
// the hosted domains: few).
std::shared_ptr<std::mutex> nameLock(const std::string& key) {
  // Keyed by root + "/" + name; entries are never removed, so every caller for one name gets the
  // same mutex.
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>();
  std::lock_guard guard(nameLocksMutex());
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace

// Parents are created first by recursion. For example, "/a/b" with "/a" missing recurses to "/a"
// and then to "/", which exists. EEXIST is accepted, so a directory created concurrently is not an
// error.
Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error(format("mkdir %s: not a directory", path));
  }
  std::string parent = parentOf(path);
  // parentOf returns "/" and "." unchanged, which ends the recursion if they do not exist.
  if (parent != path) {
    if (Error e = makeDirectories(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return systemError("mkdir", path);
  return Error();
}

Error writeFileAtomically(const std::string& dir, const std::string& name, std::string_view content, mode_t mode) {
  // mkstemp fills in the XXXXXX of temp in place. The hidden temporary sits in the same directory,
  // so the rename stays within one filesystem.
  std::string temp = dir + "/." + name + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return systemError("open", dir + "/" + name);
  Error e;
  if (::fchmod(fd, mode) != 0) e = systemError("chmod", temp);
  if (!e) e = writeAll(fd, content, dir + "/" + name);
  if (::close(fd) != 0 && !e) e = systemError("close", temp);
  std::string target = dir + "/" + name;
  // The rename runs only after the content is synced and the descriptor closed, so the target is
  // either the old file or the complete new one.
  if (!e && ::rename(temp.c_str(), target.c_str()) != 0) e = systemError("rename", target);
  if (e) {
    ::unlink(temp.c_str());
    return e;
  }
  syncDirectory(dir);
  return Error();
}

Error installCertificatePair(const std::string& root, const std::string& name, std::string_view chainPem,
                             std::string_view keyPem) {
  // The root is created before the lock is taken; only the staging and swap are serialised per
  // name.
  if (Error e = makeDirectories(root, 0700)) return Error("create cert dir: " + e.message());
  auto lock = nameLock(root + "/" + name);
  std::lock_guard guard(*lock);

  // The staging directory is created inside root, on the same filesystem as the live directory,
  // which the exchange requires.
  std::string staging = root + "/." + name + ".new-XXXXXX";
  if (!::mkdtemp(staging.data())) return Error("create cert dir: " + systemError("mkdir", staging).message());
  ::chmod(staging.c_str(), 0700);
  if (Error e = writeNewFile(staging + "/fullchain.pem", chainPem, 0644)) {
    removeDirectory(staging);
    return Error("write fullchain: " + e.message());
  }
  if (Error e = writeNewFile(staging + "/privkey.pem", keyPem, 0600)) {
    removeDirectory(staging);
    return Error("write privkey: " + e.message());
  }

  std::string live = root + "/" + name;
  struct stat st {};
  // lstat means a symlink at the live path counts as "not a directory" and is refused.
  bool replacing = ::lstat(live.c_str(), &st) == 0;
  if (replacing && !S_ISDIR(st.st_mode)) {
    removeDirectory(staging);
    return Error(format("create cert dir: mkdir %s: not a directory", live));
  }
  if (replacing) carryOverFiles(live, staging);
  // RENAME_EXCHANGE swaps the two directories in one step, so readers see either the old pair or
  // the new one, never a mix. Afterwards the staging path names the old directory.
  int rc = replacing ? ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE)
                     : ::rename(staging.c_str(), live.c_str());
  if (rc != 0) {
    Error e = systemError("rename", live);
    removeDirectory(staging);
    return Error("create cert dir: " + e.message());
  }
  if (replacing) retireOldDirectory(staging, live);
  syncDirectory(root);
  return Error();
}

KeyResult loadOrCreateAccountKeyAt(const std::string& path) {
  // One process-wide mutex, so two first orders cannot each generate and save a different key.
  static std::mutex* serialise = new std::mutex();
  std::lock_guard guard(*serialise);

  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int openErrno = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 20)) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  // A key that fails to parse, or a file that exists but cannot be opened, is logged and replaced.
  // A missing file (ENOENT) is created without a message.
  if (fd >= 0) {
    KeyResult loaded = parseFirstPemAsP256Key(text);
    if (!loaded.error) return loaded;
    logf("[SSL] ACME account key %s is damaged (%v); replacing it with a new key", path, loaded.error);
  } else if (openErrno != ENOENT) {
    logf("[SSL] ACME account key %s is unreadable (%s); replacing it with a new key", path,
         std::string(std::strerror(openErrno)));
  }

  KeyResult fresh = generateP256Key();
  if (fresh.error) return {nullptr, Error("generate account key: " + fresh.error.message())};
  std::string pem;
  if (Error e = encodeSec1Pem(fresh.key.get(), pem)) return {nullptr, Error("marshal account key: " + e.message())};
  std::string dir = parentOf(path);
  if (Error e = makeDirectories(dir, 0700)) return {nullptr, e};
  // For a path with no slash, find_last_of returns npos, and npos + 1 wraps to 0, so base is the
  // whole path while parentOf gave ".".
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (Error e = writeFileAtomically(dir, base, pem, 0600)) return {nullptr, Error("save account key: " + e.message())};
  logf("[SSL] Generated new ACME account key at %s", path);
  return fresh;
}

}  // namespace torvane::acme
