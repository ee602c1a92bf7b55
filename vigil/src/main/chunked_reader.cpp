#include "vigil/src/main/chunked_reader.h"

#include "kit/format.h"

namespace vigil::cli {

namespace {

const kit::Error kSizeEof = kit::NewError("chunked: EOF no tamanho do chunk");
const kit::Error kSizeTooLong = kit::NewError("chunked: linha de tamanho do chunk longa demais");
const kit::Error kTrailerTooLong = kit::NewError("chunked: linha de trailer longa demais");
const kit::Error kCloseTooLong = kit::NewError("chunked: fim de chunk longo demais");

}  // namespace

bool ParseChunkSize(std::string_view text, uint64_t* size) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | d;
  }
  *size = v;
  return true;
}

kit::Result<size_t> ChunkedReader::ReadLine(const kit::Error& too_long) {
  line_.clear();
  return inner_->ReadLine(line_, kMaxLine, too_long);
}

kit::Result<size_t> ChunkedReader::Read(char* dst, size_t cap) {
  if (done_) return size_t{0};
  if (remaining_ == 0) {
    size_t got = TRY(ReadLine(kSizeTooLong));
    // A size line cut off by the end of the input is as good as none.
    if (got == 0 || line_.back() != '\n') return kSizeEof;
    std::string_view text = engine::trim_space(line_);
    text = text.substr(0, text.find(';'));
    uint64_t size;
    if (!ParseChunkSize(text, &size)) return kit::Errorf("chunked: tamanho inválido %s", text);
    if (size == 0) {
      // Trailer fields up to the empty line; their content is not used.
      for (;;) {
        size_t n = TRY(ReadLine(kTrailerTooLong));
        if (n == 0 || engine::trim_space(line_).empty()) break;
      }
      done_ = true;
      return size_t{0};
    }
    remaining_ = size;
  }
  size_t want = remaining_ < cap ? static_cast<size_t>(remaining_) : cap;
  size_t n = TRY(inner_->Read(dst, want));
  if (n == 0) return size_t{0};
  remaining_ -= n;
  if (remaining_ == 0) {
    // The line end that closes the chunk data; whatever it holds is dropped.
    TRY(ReadLine(kCloseTooLong));
  }
  return n;
}

}  // namespace vigil::cli
