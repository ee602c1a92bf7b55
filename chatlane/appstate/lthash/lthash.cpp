#include "chatlane/appstate/lthash/lthash.h"

#include <cstdio>
#include <cstdlib>

#include "chatlane/util/hkdfutil/hkdfutil.h"

namespace chatlane::appstate::lthash {

namespace {

// base[i] += item[i] (or -=) for every 16-bit little-endian lane, wrapping.
void PerformPointwiseWithOverflow(std::span<uint8_t> base, std::string_view item, bool subtract) {
  const auto* in = reinterpret_cast<const uint8_t*>(item.data());
  for (size_t i = 0; i + 1 < base.size(); i += 2) {
    uint16_t x = static_cast<uint16_t>(base[i] | (base[i + 1] << 8));
    uint16_t y = static_cast<uint16_t>(in[i] | (in[i + 1] << 8));
    uint16_t r = subtract ? static_cast<uint16_t>(x - y) : static_cast<uint16_t>(x + y);
    base[i] = static_cast<uint8_t>(r);
    base[i + 1] = static_cast<uint8_t>(r >> 8);
  }
}

}  // namespace

void LTHash::SubtractThenAddInPlace(std::span<uint8_t> base, const std::vector<std::string_view>& subtract,
                                    const std::vector<std::string_view>& add) const {
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

void LTHash::multipleOp(std::span<uint8_t> base, const std::vector<std::string_view>& input, bool subtract) const {
  if (base.size() != Size) {
    std::fprintf(stderr, "lthash: base of %zu bytes for a hash of %u\n", base.size(), unsigned{Size});
    std::abort();
  }
  for (std::string_view item : input) {
    PerformPointwiseWithOverflow(base, hkdfutil::SHA256(item, {}, Info, Size), subtract);
  }
}

}  // namespace chatlane::appstate::lthash
