#include "pagescan/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kit/io.h"

namespace pagescan {

kit::Result<InputFile> InputFile::Open(const std::string& path) {
  // A first look by name spares devices the side effects of being opened; it
  // cannot block. The look that counts is the one on the descriptor below.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kit::ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile;

  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kit::ErrnoError(errno);
  InputFile file(fd);
  if (::fstat(fd, &st) != 0) return kit::ErrnoError(errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile;
  // Reads of a regular file never wait, but the libraries that read it
  // expect a descriptor in the ordinary mode.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return kit::ErrnoError(errno);
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pagescan
