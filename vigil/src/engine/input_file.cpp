/*
 * Opens regular files and cuts them into lines of bounded length. `open_regular_file` yields a
 * descriptor that a `LineFile` then owns and closes. `next` consumes the buffer between `pos_` and
 * `end_` and calls `fill` only once it is used up, since `fill` overwrites it.
 */
#include "vigil/src/engine/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "vigil/src/engine/text.h"

namespace vigil::engine {

std::string file_error_text(int err) {
  if (err == kNotRegularFile) return "não é um arquivo comum";
  return os_error_text(err);
}

int open_regular_file(const std::string& path, int& fd, uint64_t* size) {
  fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = kNotRegularFile;
  } else {
    // Reads of a regular file never wait; the flag goes anyway, so the
    // descriptor behaves as a plain one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  // All failures after the open meet here, so the descriptor is closed once; `err` was saved
  // earlier because `close` may change errno.
  if (err != 0) {
    ::close(fd);
    fd = -1;
    return err;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

LineFile::LineFile(int fd) : fd_(fd), buf_(kReadBuffer) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineFile::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    // A signal interrupted the read before any data came; it is simply repeated.
    if (errno == EINTR) continue;
    error_ = errno;
    return false;
  }
}

LineFile::Status LineFile::next(std::string& line, size_t max, bool& ended) {
  line.clear();
  ended = false;
  bool too_long = false;
  bool any = false;
  Utf8Stream utf8;  // of a line too long to hold, as it goes past
  for (;;) {
    if (pos_ == end_) {
      // An error is permanent: later calls return it again without reading.
      if (error_ != 0) return Status::kError;
      if (eof_ || !fill()) {
        if (error_ != 0) return Status::kError;
        break;
      }
    }
    // Tells a last line without "\n" from the end of the file; an empty line also sets it.
    any = true;
    const char* from = buf_.data() + pos_;
    const void* lf = std::memchr(from, '\n', end_ - pos_);
    const size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - from) : end_ - pos_;
    // The "\n" is not counted, so exactly `max` bytes still fit. With max 4, "abc" held and 2 more
    // arriving makes 5, too long.
    if (!too_long && line.size() + take > max) {
      too_long = true;
      // The part already held goes to the checker first, so it sees the line's bytes in order from
      // the start.
      utf8.add(line);
      line.clear();
      line.shrink_to_fit();
    }
    if (too_long) {
      utf8.add(std::string_view(from, take));
    } else {
      line.append(from, take);
    }
    pos_ += take;
    offset_ += take;
    if (lf != nullptr) {
      pos_ += 1;
      offset_ += 1;
      ended = true;
      break;
    }
  }
  if (!any) return Status::kEnd;
  too_long_utf8_ = !too_long || utf8.valid();
  return too_long ? Status::kTooLong : Status::kLine;
}

}  // namespace vigil::engine
