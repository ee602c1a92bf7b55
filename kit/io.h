// Whole-buffer reads and writes on file descriptors, shared by the programs.
//
// Each call repeats reads and writes that a signal interrupted (EINTR) and
// writes that took only part of the bytes, so callers see either the whole
// transfer or an error. A failure of the system call carries its errno as a
// typed `Errno` payload (text: the system's description), so a caller can
// phrase it its own way.
//
// The functions keep no state; they are safe to call from any thread on
// descriptors that thread may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace kit {

// A failed system call: its errno value.
struct Errno {
  static constexpr std::string_view kTypeName = "syscall.Errno";
  int code = 0;
  // strerror(code).
  std::string Text() const;
};

// An error with the `Errno` payload for `code`.
Error ErrnoError(int code);

// The errno value carried by `err`, or 0 when it carries none.
int ErrnoOf(const Error& err);

// A write that accepted no byte of a non-empty buffer.
inline const Error ErrWriteZero = NewError("failed to write whole buffer");

// More bytes than the caller's limit.
inline const Error ErrTooLarge = NewError("input larger than its limit");

// Writes all of `data` to `fd`. On failure `*written` (when given) holds the
// number of bytes that did reach the descriptor.
Error WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// WriteAll for a socket, through send(2) with `flags` (MSG_NOSIGNAL, say).
Error SendAll(int fd, std::string_view data, int flags, size_t* written = nullptr);

// Appends to `out` what `fd` yields up to the end of its input. Fails with
// ErrTooLarge as soon as more than `limit` bytes have come (`out` then holds
// what was read so far).
Error ReadAll(int fd, std::string& out, size_t limit = SIZE_MAX);

}  // namespace kit
