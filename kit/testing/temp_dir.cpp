/*
 * Deletes whole directory trees and builds on that a test directory that its destructor removes,
 * along with helpers that read and write complete files. RemoveTree hands the path to RemoveAt,
 * which calls itself for each entry, relative to the open parent directory, and unlinks a
 * directory once it is empty. The first failure stops the walk and comes back as an Error naming
 * the full path; the destructor can only print it.
 */
#include "kit/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/format.h"
#include "kit/io.h"

namespace kit::testing {
namespace {

Error SysError(const char* what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Removes the entry `name` of the directory open as `dir_fd`.
Error RemoveAt(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st {};
  // Without following links, a link to a directory is seen as a link and goes to the plain unlink
  // below.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return SysError("stat", shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return SysError("remove", shown);
    return {};
  }
  // A directory without write or search permission cannot be emptied.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(dir_fd, name.c_str(), S_IRWXU, 0) != 0) {
    return SysError("chmod", shown);
  }
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open", shown);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return SysError("open", shown);
  }
  // The names are collected before anything is removed, because readdir gives no firm promise
  // about entries that change while it is reading.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  Error err;
  for (const std::string& n : names) {
    err = RemoveAt(::dirfd(d), n, shown + "/" + n);
    if (err) break;
  }
  ::closedir(d);
  if (err) return err;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return SysError("remove", shown);
  return {};
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
  if (tmpl.back() != '/') tmpl += '/';
  tmpl += prefix;
  tmpl += "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "kit::testing::TempDir: cannot create %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  if (Error err = RemoveTree(path_)) {
    std::fprintf(stderr, "kit::testing::TempDir: %s\n", err.text().c_str());
  }
}

std::string TempDir::File(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

Error RemoveTree(const std::string& path) { return RemoveAt(AT_FDCWD, path, path); }

std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // A read that fails halfway yields "", not the part already read.
  if (ReadAll(fd, out)) out.clear();
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path);
  if (Error err = WriteAll(fd, data)) {
    ::close(fd);
    return Errorf("write %s: %w", path, err);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return SysError("close", path);
  return {};
}

}  // namespace kit::testing
