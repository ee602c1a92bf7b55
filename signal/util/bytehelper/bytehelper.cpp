/*
 * Cuts byte strings into pieces that own their memory. SplitThree refuses a request that its input
 * cannot fill, while the other functions clamp every length to the input and so have no failure
 * path.
 */
#include "signal/util/bytehelper/bytehelper.h"

#include <algorithm>

#include "kit/encoding.h"
#include "kit/format.h"

namespace signal_protocol::bytehelper {

// The signs are tested before the casts, since a negative int would become a huge size_t; adding
// as size_t also keeps the sum from overflowing int.
kit::Result<std::array<std::string, 3>> SplitThree(std::optional<std::string_view> input, int a, int b, int c) {
  // Raw peer bytes go into this text, which is logged; hex keeps the line
  // printable.
  if (!input.has_value() || a < 0 || b < 0 || c < 0 ||
      input->size() < static_cast<size_t>(a) + static_cast<size_t>(b) + static_cast<size_t>(c)) {
    return kit::NewError("Input too small: " + kit::HexEncode(input.value_or(std::string_view())));
  }
  std::string_view in = *input;
  return std::array<std::string, 3>{std::string(in.substr(0, a)), std::string(in.substr(a, b)),
                                    std::string(in.substr(static_cast<size_t>(a) + b, c))};
}

std::pair<std::string, std::string> Split(std::string_view input, size_t n, size_t m) {
  // With n clamped first, substr cannot throw for a start past the end: "abc" with n = 5 gives
  // "abc" and "".
  n = std::min(n, input.size());
  std::string_view rest = input.substr(n);
  return {std::string(input.substr(0, n)), std::string(rest.substr(0, std::min(m, rest.size())))};
}

std::string Trim(std::string_view input, size_t n) { return std::string(input.substr(0, std::min(n, input.size()))); }

std::array<uint8_t, 32> SliceToArray(std::string_view input) {
  std::array<uint8_t, 32> out{};
  std::copy_n(input.begin(), std::min(input.size(), out.size()), out.begin());
  return out;
}

std::array<uint8_t, 64> SliceToArray64(std::string_view input) {
  std::array<uint8_t, 64> out{};
  std::copy_n(input.begin(), std::min(input.size(), out.size()), out.begin());
  return out;
}

}  // namespace signal_protocol::bytehelper
