// Blocking byte sources and the buffered line reader under every input of the
// command line: the replay file, the host's socket and a chunked body.
//
// `ByteSource` is one read call; `BufferedReader` puts an 8192-byte buffer in
// front of a source and reads lines up to a bound, so that a peer that never
// sends a line end cannot make the process grow without limit.
//
// None of these types is thread-safe; each belongs to the one thread of the
// command that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/result.h"
#include "vigil/src/engine/text.h"

namespace vigil::cli {

// The system error text of `code` ("... (os error N)") as an error.
kit::Error SysError(int code);

// A failure of kit's descriptor helpers in the same words: SysError of the
// errno it carries, or the failure itself when it carries none.
kit::Error SysError(const kit::Error& err);

// One blocking read: the number of bytes placed in `dst` (0 at the end of the
// input) or the error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual kit::Result<size_t> Read(char* dst, size_t cap) = 0;
};

// A file descriptor read with read(2); interrupted reads are repeated. The
// descriptor is not owned.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  kit::Result<size_t> Read(char* dst, size_t cap) override;

 private:
  int fd_;
};

class BufferedReader : public ByteSource {
 public:
  static constexpr size_t kBufferSize = 8192;

  // `src` must outlive the reader.
  explicit BufferedReader(ByteSource* src);

  // Reads with one call to the source at most: when nothing is buffered and
  // `cap` is at least the buffer size the bytes go straight to `dst`,
  // otherwise the buffer is refilled (when empty) and copied from.
  kit::Result<size_t> Read(char* dst, size_t cap) override;

  // Appends to `line` the bytes up to and including the next LF, or to the
  // end of the input. Returns the number of bytes appended (0 at the end of
  // the input). When more than `max` bytes arrive without an LF, fails with
  // `too_long`. The appended bytes are checked as UTF-8.
  kit::Result<size_t> ReadLine(std::string& line, size_t max, const kit::Error& too_long);

  size_t buffered() const { return end_ - pos_; }

 private:
  ByteSource* src_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace vigil::cli
