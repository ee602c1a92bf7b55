// A fresh temporary directory for a test, removed with everything in it when
// the object goes, even when the test left read-only directories inside.
//
// Not thread-safe: one owner creates, uses and destroys it (threads may of
// course use the files inside).
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace kit::testing {

class TempDir {
 public:
  // Creates <temporary directory>/<prefix>-XXXXXX, the temporary directory
  // being $TMPDIR or /tmp. A directory that cannot be created is a broken
  // test machine: the process aborts with the reason.
  explicit TempDir(std::string_view prefix = "velmo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// Removes `path` and, when it is a directory, everything below it, making
// directories writable and searchable on the way down. Symbolic links are
// removed, never followed. A path that does not exist is not an error.
Error RemoveTree(const std::string& path);

// The whole contents of the file at `path`, or "" when it cannot be read
// whole.
std::string ReadFile(const std::string& path);

// Writes `data` to `path`, replacing the file.
Error WriteFile(const std::string& path, std::string_view data);

}  // namespace kit::testing
