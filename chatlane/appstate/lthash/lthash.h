// LTHash: a summation hash over a set of byte strings.
//
// Each item is expanded with HKDF-SHA256 to Size bytes, read as unsigned
// 16-bit little-endian lanes and added to (or subtracted from) the base lane
// by lane, modulo 65536. Addition commutes, so the hash of a set does not
// depend on the order its items were added in, and subtracting an item
// undoes adding it. An app-state collection's hash is the sum of the value
// MACs of its live records under WAPatchIntegrity.
//
// Thread safety: an LTHash is an immutable parameter set; its operations
// change only the base they are given, which the caller owns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chatlane::appstate::lthash {

struct LTHash {
  // The HKDF info of the item expansion.
  std::string Info;
  // The hash size in bytes (even, at most 255).
  uint8_t Size = 0;

  // Subtracts every item of `subtract`, then adds every item of `add`, in
  // place. `base` must be Size bytes.
  void SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<std::string_view>& subtract,
                              const std::vector<std::string_view>& add) const;
  // Adds (or, with `subtract`, subtracts) every item of `input` to `base` in
  // place.
  void multipleOp(std::span<uint8_t> base, const std::vector<std::string_view>& input, bool subtract) const;
};

// The summation hash of every app-state collection.
inline const LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

}  // namespace chatlane::appstate::lthash
