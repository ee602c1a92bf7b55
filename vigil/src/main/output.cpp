/*
 * Writes lines and whole files and reads whole documents, reporting failures as texts. In
 * OutputSink a negative fd_ means standard output, where each line is written at once; otherwise
 * lines gather in buf_ and reach the file when it fills, on Flush or on destruction. Call Flush
 * before the sink goes away if a write failure must be seen, since the destructor drops it.
 */
#include "vigil/src/main/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kit/format.h"
#include "kit/io.h"
#include "vigil/src/main/io.h"

namespace vigil::cli {

kit::Error WriteAll(int fd, std::string_view data) { return SysError(kit::WriteAll(fd, data)); }

kit::Error WriteStdoutLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return WriteAll(STDOUT_FILENO, text);
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)WriteAll(STDERR_FILENO, text);
}

kit::Error WriteWholeFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kit::Errorf("não consegui gravar %s: %s", path, engine::os_error_text(errno));
  // The open has already emptied the file, so a failed write leaves it with only part of `data`,
  // or none.
  kit::Error err = WriteAll(fd, data);
  ::close(fd);
  if (err) return kit::Errorf("não consegui gravar %s: %s", path, err.text());
  return {};
}

kit::Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError(errno);
  std::string out;
  kit::Error err = kit::ReadAll(fd, out, limit);
  ::close(fd);
  // Tested before the general case so that the message can name the limit.
  if (err == kit::ErrTooLarge) return kit::Errorf("arquivo maior que %d bytes", limit);
  if (err) return SysError(err);
  if (!engine::valid_utf8(out)) return kit::NewError(std::string(engine::kInvalidUtf8Text));
  return out;
}

kit::Result<OutputSink> OutputSink::Open(const Args& args) {
  OutputSink sink;
  auto path = OptionValue(args, "--out");
  // An `--out` without a value also ends up here and selects standard output.
  if (!path) return sink;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kit::Errorf("não consegui abrir %s: %s", *path, engine::os_error_text(errno));
  sink.fd_ = fd;
  sink.buf_.reserve(kBufferSize);
  return sink;
}

// The source gives up the descriptor, so its destructor neither flushes nor closes the file the
// new sink now owns.
OutputSink::OutputSink(OutputSink&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) { other.fd_ = -1; }

OutputSink::~OutputSink() {
  if (fd_ < 0) return;
  (void)Flush();
  ::close(fd_);
}

kit::Error OutputSink::WriteLine(std::string_view text) {
  if (fd_ < 0) {
    // Standard output is not buffered: each line is written at once, from
    // a copy with its line feed kept here for reuse.
    buf_.assign(text);
    buf_.push_back('\n');
    kit::Error err = WriteAll(STDOUT_FILENO, buf_);
    buf_.clear();
    return err;
  }
  // Like a write buffer: what does not fit is written out first, and a line
  // larger than the buffer goes straight to the file.
  const size_t need = text.size() + 1;
  // With 8000 bytes buffered, a text of 300 needs 301; 8301 exceeds 8192, so the buffer goes out
  // first and the line starts a new one.
  if (buf_.size() + need > kBufferSize) TRY(Flush());
  // The buffer is empty by now, as any earlier content would have exceeded the limit above, so
  // writing directly keeps the lines in order.
  if (need >= kBufferSize) {
    TRY(WriteAll(fd_, text));
    return WriteAll(fd_, "\n");
  }
  buf_.append(text);
  buf_.push_back('\n');
  return {};
}

kit::Error OutputSink::WriteEndedLine(std::string_view line) {
  if (fd_ < 0) return WriteAll(STDOUT_FILENO, line);
  // The last byte is dropped unseen because WriteLine adds the LF again; `line` must therefore end
  // with one.
  return WriteLine(line.substr(0, line.size() - 1));
}

kit::Error OutputSink::Flush() {
  if (fd_ < 0 || buf_.empty()) return {};
  kit::Error err = WriteAll(fd_, buf_);
  // Cleared even after a failure, so a later flush cannot repeat bytes that were already written.
  buf_.clear();
  return err;
}

}  // namespace vigil::cli
