/*
 * Turns blocking reads into bounded, checked lines and system error codes into error texts. Bytes
 * go from a source into the reader's buffer and from there to the caller; pos_ and end_ mark the
 * unread part, and both read methods use them, so calls to Read and ReadLine can be mixed without
 * losing bytes.
 */
#include "vigil/src/main/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/format.h"
#include "kit/io.h"

namespace vigil::cli {

namespace {

// Most lines are ASCII; checking eight bytes at a time spares them the full
// UTF-8 decode.
bool IsAscii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

kit::Error SysError(int code) { return kit::NewError(engine::os_error_text(code)); }

kit::Error SysError(const kit::Error& err) {
  // Success passes through unchanged, so callers can wrap a result without testing it first.
  if (!err) return err;
  const int code = kit::ErrnoOf(err);
  return code != 0 ? SysError(code) : err;
}

kit::Result<size_t> FdSource::Read(char* dst, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd_, dst, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return SysError(errno);
  }
}

BufferedReader::BufferedReader(ByteSource* src) : src_(src) {}

kit::Result<size_t> BufferedReader::Read(char* dst, size_t cap) {
  // Bypassing the buffer is right only when it is empty; otherwise newer bytes would overtake the
  // buffered ones.
  if (pos_ == end_ && cap >= kBufferSize) return src_->Read(dst, cap);
  if (pos_ == end_) {
    size_t n = TRY(src_->Read(buf_, kBufferSize));
    pos_ = 0;
    end_ = n;
  }
  size_t n = std::min(cap, end_ - pos_);
  std::memcpy(dst, buf_ + pos_, n);
  pos_ += n;
  return n;
}

kit::Result<size_t> BufferedReader::ReadLine(std::string& line, size_t max, const kit::Error& too_long) {
  const size_t start = line.size();
  for (;;) {
    if (pos_ == end_) {
      size_t n = TRY(src_->Read(buf_, kBufferSize));
      pos_ = 0;
      end_ = n;
      if (n == 0) break;
    }
    const char* from = buf_ + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    size_t take = lf ? static_cast<const char*>(lf) - from + 1 : end_ - pos_;
    // The LF counts towards `max`: with a bound of 10, ten characters and an LF make 11 and fail.
    // Pieces appended from earlier refills stay in `line`.
    if (line.size() - start + take > max) return too_long;
    line.append(from, take);
    pos_ += take;
    if (lf) break;
  }
  // Checked only once the line is complete, since a multi-byte character may be split between two
  // refills.
  std::string_view added(line.data() + start, line.size() - start);
  if (!IsAscii(added) && !engine::valid_utf8(added)) return kit::NewError(std::string(engine::kInvalidUtf8Text));
  return added.size();
}

}  // namespace vigil::cli
