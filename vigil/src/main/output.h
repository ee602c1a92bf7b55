// Where vigil's lines go: standard output (one write per line, so the host
// reading the pipe gets each line as soon as it is complete), standard error,
// and `OutputSink`, the destination of decision lines: standard output or the
// `--out` file behind an 8192-byte write buffer.
//
// Writes never raise SIGPIPE (the program ignores it); a reader that went
// away gives an error text. Not thread-safe: one command, one thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"
#include "vigil/src/main/options.h"

namespace vigil::cli {

// Writes `line` and "\n" to standard output in one piece.
kit::Error WriteStdoutLine(std::string_view line);
// Writes `line` and "\n" to standard error; failures are ignored.
void WriteStderrLine(std::string_view line);
// Writes all of `data` to `fd`, repeating interrupted and partial writes.
kit::Error WriteAll(int fd, std::string_view data);

// Creates or truncates `path` (0666 before the umask) and writes `data` in one
// go. Failure: "não consegui gravar {path}: {system error}".
kit::Error WriteWholeFile(const std::string& path, std::string_view data);

// The largest input document eval and gate read (a cases file, a baseline, a
// plan): far above any real one.
inline constexpr size_t kMaxDocumentBytes = size_t{64} << 20;

// Reads a whole file of at most `limit` bytes as UTF-8 text. Failure: the
// system error text, "arquivo maior que {limit} bytes", or the UTF-8 check's
// text.
kit::Result<std::string> ReadWholeFile(const std::string& path, size_t limit = kMaxDocumentBytes);

class OutputSink {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Standard output, or the `--out` file opened for writing.
  // Failure: "não consegui abrir {path}: {system error}".
  static kit::Result<OutputSink> Open(const Args& args);

  OutputSink() = default;
  OutputSink(OutputSink&& other) noexcept;
  OutputSink& operator=(OutputSink&&) = delete;
  // Writes out what is buffered (a failure is ignored) and closes the file.
  ~OutputSink();

  // One line: `text` and "\n".
  kit::Error WriteLine(std::string_view text);
  // The same for a line that already ends with its "\n" (written as it is
  // to standard output, without a copy).
  kit::Error WriteEndedLine(std::string_view line);
  // Writes out the buffer; nothing to do for standard output.
  kit::Error Flush();

  bool is_file() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vigil::cli
