/*
 * Adds items to a hash, or takes them out, as wrapping 16-bit lanes. Each item is first expanded
 * to the hash's own size, then combined with the caller's base in place, so one base carries the
 * running result through the subtracting pass and the adding pass. The expansion state is kept per
 * thread and reused while the Info stays the same.
 */
#include "chatlane/appstate/lthash/lthash.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "chatlane/appstate/hmac.h"
#include "chatlane/util/hkdfutil/hkdfutil.h"

namespace chatlane::appstate::lthash {

namespace {

// base[i] += item[i] (or -=) for every 16-bit little-endian lane, wrapping.
// The direction is fixed per loop, and the app-state hash's 128 bytes are a
// loop of their own, so that the compiler can do the lanes several at a time.
template <bool kSubtract, size_t kSize = 0>
void Pointwise(uint8_t* base, size_t dynamic_size, const uint8_t* in) {
  const size_t size = kSize != 0 ? kSize : dynamic_size;
  // The bound is i + 1 so that a lane's second byte is always in range; the last byte of an odd
  // size would stay unchanged.
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint16_t x, y;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&x, base + i, 2);
      std::memcpy(&y, in + i, 2);
    } else {
      x = static_cast<uint16_t>(base[i] | (base[i + 1] << 8));
      y = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    }
    // The cast back to 16 bits gives the wrap: 65535 + 2 = 65537 becomes 1, and 1 - 2 = -1 becomes
    // 65535, which undoes it.
    const uint16_t r = kSubtract ? static_cast<uint16_t>(x - y) : static_cast<uint16_t>(x + y);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(base + i, &r, 2);
    } else {
      base[i] = static_cast<uint8_t>(r);
      base[i + 1] = static_cast<uint8_t>(r >> 8);
    }
  }
}

void PerformPointwiseWithOverflow(std::span<uint8_t> base, const uint8_t* in, bool subtract) {
  constexpr size_t kHashSize = 128;
  if (base.size() == kHashSize) {
    if (subtract) {
      Pointwise<true, kHashSize>(base.data(), kHashSize, in);
    } else {
      Pointwise<false, kHashSize>(base.data(), kHashSize, in);
    }
  } else if (subtract) {
    Pointwise<true>(base.data(), base.size(), in);
  } else {
    Pointwise<false>(base.data(), base.size(), in);
  }
}

}  // namespace

void LTHash::SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<std::string_view>& subtract,
                                    const std::vector<std::string_view>& add) const {
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

void LTHash::multipleOp(std::span<uint8_t> base, const std::vector<std::string_view>& input, bool subtract) const {
  // The lane loop reads as many item bytes as the base is long, while an item expands to Size
  // bytes, so a longer base would read past the expansion.
  if (base.size() != Size) {
    std::fprintf(stderr, "lthash: base of %zu bytes for a hash of %u\n", base.size(), unsigned{Size});
    std::abort();
  }
  if (Info.empty() || Size == 0) {
    for (std::string_view item : input) {
      std::string expanded = hkdfutil::SHA256(item, {}, Info, Size);
      PerformPointwiseWithOverflow(base, reinterpret_cast<const uint8_t*>(expanded.data()), subtract);
    }
    return;
  }
  // The expansion's contexts, set up once per thread for this Info.
  thread_local std::optional<FixedInfoHKDF> hkdf;
  // The thread's LTHash objects share this one slot, so it is rebuilt when the last user had a
  // different Info; without the comparison, items would be expanded under the wrong one.
  if (!hkdf || hkdf->Info() != Info) hkdf.emplace(Info);
  // 255 is the largest value the 8-bit Size can hold, so the buffer fits any hash.
  std::array<uint8_t, 255> expanded;
  for (std::string_view item : input) {
    hkdf->Derive(item, expanded.data(), Size);
    PerformPointwiseWithOverflow(base, expanded.data(), subtract);
  }
}

}  // namespace chatlane::appstate::lthash
