// A byte source for tests that hands out fixed pieces, one per read, so a
// test decides exactly where the reads of a reader split its input; an
// optional error ends the input. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vigil/src/main/io.h"

namespace vigil::testing {

class PieceSource : public cli::ByteSource {
 public:
  explicit PieceSource(std::vector<std::string> pieces, kit::Error end_error = {})
      : pieces_(std::move(pieces)), end_error_(std::move(end_error)) {}

  kit::Result<size_t> Read(char* dst, size_t cap) override {
    ++reads_;
    while (i_ < pieces_.size() && off_ == pieces_[i_].size()) {
      ++i_;
      off_ = 0;
    }
    if (i_ == pieces_.size()) {
      if (end_error_) return end_error_;
      return size_t{0};
    }
    size_t n = std::min(cap, pieces_[i_].size() - off_);
    std::memcpy(dst, pieces_[i_].data() + off_, n);
    off_ += n;
    return n;
  }

  int reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  kit::Error end_error_;
  size_t i_ = 0;
  size_t off_ = 0;
  int reads_ = 0;
};

}  // namespace vigil::testing
