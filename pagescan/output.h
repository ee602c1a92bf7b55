// Where pagescan's text goes: standard output (buffered, since a long PDF
// gives many small writes) and standard error (written at once).
//
// A Writer is used from one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "kit/error.h"

namespace pagescan {

class Writer {
 public:
  virtual ~Writer() = default;
  // Adds `text`; the error of a failed write may surface here or at Flush.
  virtual kit::Error Write(std::string_view text) = 0;
  // Hands everything written so far to the destination.
  virtual kit::Error Flush() = 0;
};

// Writes to a file descriptor through a buffer of `buffer_size` bytes (0 for
// none). The descriptor stays open.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, size_t buffer_size);
  ~FdWriter() override;

  kit::Error Write(std::string_view text) override;
  kit::Error Flush() override;

 private:
  kit::Error WriteAll(std::string_view text);

  int fd_;
  size_t capacity_;
  std::string buffer_;
};

}  // namespace pagescan
