// Small text helpers shared by the engine, the state file and the journal:
// Unicode white space, UTF-8 validation and the system error text.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vigil::engine {

// `s` without the characters of the Unicode White_Space property at both
// ends. Invalid UTF-8 is left as it is.
std::string_view trim_space(std::string_view s);

// True when `s` holds a character that is not Unicode white space.
bool has_non_space(std::string_view s);

// True when `s` is valid UTF-8.
bool valid_utf8(std::string_view s);

// The check of valid_utf8 over a text given in pieces (a line read past in
// chunks, never held whole): a character may be split between two pieces,
// so the bytes of one cut at a piece's end wait for the next piece.
class Utf8Stream {
 public:
  // Checks the next piece of the text.
  void add(std::string_view piece);
  // True when the pieces added so far are valid UTF-8 together, with no
  // character left unfinished at the end.
  bool valid() const { return !bad_ && pending_size_ == 0; }

 private:
  bool bad_ = false;
  // A character cut at the last piece's end: its bytes so far and how many
  // its first byte asks for.
  char pending_[4] = {};
  size_t pending_size_ = 0;
  size_t pending_need_ = 0;
};

// The system's text of an error code: its description, " (os error ", the
// code and ")", for example "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Appends the whole regular file at `path` to `out`; returns 0, or the errno
// of the failure (ENOENT for a missing file, EFBIG when it holds more than
// `limit` bytes, kNotRegularFile of input_file.h for a FIFO or a device, which
// is never waited on). Its text is file_error_text's.
int read_file(const std::string& path, std::string& out, size_t limit = SIZE_MAX);

// The text a read gives for bytes that are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace vigil::engine
