// The files vigil is given to read (the state file, the journal): opened
// without waiting on what is not a regular file, and read line by line with
// a bound on a line's length, so neither a FIFO, a device nor an endless line
// can stall the process or grow it without limit.
//
// A `LineFile` belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vigil::engine {

// Not an errno value: the path names something other than a regular file
// (a FIFO, a device, a socket).
inline constexpr int kNotRegularFile = -1;

// The text of an error code of this file: os_error_text, or
// "não é um arquivo comum" for kNotRegularFile.
std::string file_error_text(int err);

// Opens `path` for reading and keeps it only when it is a regular file. The
// open does not wait (a FIFO without a writer would block it), and the file is
// judged by fstat of what was opened. A directory gives EISDIR, anything else
// that is not a regular file kNotRegularFile. Yields 0 with the descriptor in
// `fd` (and its size in `size`, when given) or the error code.
int open_regular_file(const std::string& path, int& fd, uint64_t* size = nullptr);

// The lines of an open file, each up to a bound.
class LineFile {
 public:
  enum class Status { kLine, kEnd, kTooLong, kError };
  // The bytes each read asks for.
  static constexpr size_t kReadBuffer = size_t{64} << 10;

  // Takes ownership of `fd`.
  explicit LineFile(int fd);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Reads the next line into `line` (replacing it), without its "\n";
  // `ended` tells whether a "\n" ended it (only the file's last line may
  // lack one). A line of more than `max` bytes is skipped up to its "\n" and
  // gives kTooLong, with `line` left empty; its bytes are checked for UTF-8
  // as they go past (too_long_utf8). kError leaves the errno in error().
  Status next(std::string& line, size_t max, bool& ended);

  // After kTooLong: whether that line, all of it, is valid UTF-8.
  bool too_long_utf8() const { return too_long_utf8_; }

  int error() const { return error_; }
  // Bytes consumed so far: the offset just past the last line returned.
  uint64_t offset() const { return offset_; }

 private:
  bool fill();

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int error_ = 0;
  uint64_t offset_ = 0;
  bool too_long_utf8_ = true;
};

}  // namespace vigil::engine
