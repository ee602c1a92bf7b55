// FixedRandom: a random source for tests that gives one byte value, so
// that what a step draws (padding, IDs, nonces) is known in advance.
//
// Thread-safety: Fill only reads its byte; it may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "kit/random.h"

namespace kit::testing {

class FixedRandom : public kit::RandomSource {
 public:
  explicit FixedRandom(uint8_t b) : b_(b) {}
  void Fill(std::span<uint8_t> out) override {
    for (auto& x : out) x = b_;
  }

 private:
  uint8_t b_;
};

}  // namespace kit::testing
