#include "pagescan/output.h"

#include "kit/io.h"

namespace pagescan {

FdWriter::FdWriter(int fd, size_t buffer_size) : fd_(fd), capacity_(buffer_size) { buffer_.reserve(capacity_); }

// Whatever is still buffered is left unwritten: the program flushes and
// checks the result itself before it reports success.
FdWriter::~FdWriter() = default;

kit::Error FdWriter::Write(std::string_view text) {
  if (buffer_.size() + text.size() > capacity_) {
    if (kit::Error err = Flush()) return err;
    if (text.size() >= capacity_) return WriteAll(text);
  }
  buffer_.append(text);
  return {};
}

kit::Error FdWriter::Flush() {
  kit::Error err = WriteAll(buffer_);
  buffer_.clear();
  return err;
}

kit::Error FdWriter::WriteAll(std::string_view text) { return kit::WriteAll(fd_, text); }

}  // namespace pagescan
