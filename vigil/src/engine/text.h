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
