// The document file pagescan reads, opened so that nothing but a regular file
// is ever read: a FIFO, a device, a socket or a directory is refused at once,
// instead of waiting for a writer that never comes or reading without end.
//
// The type is checked on the opened descriptor, and the libraries read the
// file through that same descriptor, so what was checked is what is read.
//
// An InputFile is used from one thread at a time.
#pragma once

#include <string>

#include "kit/error.h"
#include "kit/result.h"

namespace pagescan {

// The path names something other than a regular file.
inline const kit::Error ErrNotRegularFile = kit::NewError("not a regular file");

class InputFile {
 public:
  // Opens `path` for reading. The open cannot block (a FIFO without a
  // writer is opened non-blocking and then refused); a path that is not a
  // regular file fails with ErrNotRegularFile, other failures carry the
  // system's errno.
  static kit::Result<InputFile> Open(const std::string& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The open descriptor, set to blocking reads; owned by this object.
  int fd() const { return fd_; }

 private:
  explicit InputFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace pagescan
