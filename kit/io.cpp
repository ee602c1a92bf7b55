/*
 * Moves whole buffers through system calls that may stop early. WriteAll and SendAll hand their
 * call to PutAll, which repeats it on the unsent rest; ReadAll loops until read reports the end.
 * Failed calls become errors through ErrnoError, and ErrnoOf gets the code back.
 */
#include "kit/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kit {

namespace {

// The loop under WriteAll and SendAll; `put` is one call of write or send.
template <class Put>
Error PutAll(std::string_view data, size_t* written, Put put) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    const ssize_t n = put(data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError(errno);
      break;
    }
    // Without this stop, a call that takes nothing would be repeated forever, as `done` would not
    // move.
    if (n == 0) {
      err = ErrWriteZero;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

}  // namespace

std::string Errno::Text() const { return std::strerror(code); }

Error ErrnoError(int code) { return MakeError(Errno{.code = code}); }

int ErrnoOf(const Error& err) {
  const Errno* e = As<Errno>(err);
  return e != nullptr ? e->code : 0;
}

Error WriteAll(int fd, std::string_view data, size_t* written) {
  return PutAll(data, written, [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

Error SendAll(int fd, std::string_view data, int flags, size_t* written) {
  return PutAll(data, written, [fd, flags](const char* p, size_t n) { return ::send(fd, p, n, flags); });
}

Error ReadAll(int fd, std::string& out, size_t limit) {
  char buf[65536];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    if (n == 0) return {};
    total += static_cast<size_t>(n);
    // Tested before the append, so the chunk that crosses the limit is dropped whole: 101 bytes
    // read at once against 100 add nothing to `out`.
    if (total > limit) return ErrTooLarge;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kit
