// Byte-slicing helpers of the engine. Every result is a fresh copy.
// Stateless and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kit/result.h"

namespace signal_protocol::bytehelper {

// Copies of bytes [0, a), [a, a+b) and [a+b, a+b+c); later bytes are ignored.
// An absent input, a negative length or too short an input fails with
// "Input too small: " followed by the input in hex.
kit::Result<std::array<std::string, 3>> SplitThree(std::optional<std::string_view> input, int a, int b, int c);

// Copies of the first n bytes and of at most m bytes after them.
std::pair<std::string, std::string> Split(std::string_view input, size_t n, size_t m);

// A copy of the first n bytes (all of them when shorter).
std::string Trim(std::string_view input, size_t n);

// At most 32 (64) bytes copied into a zero-filled array; shorter input leaves
// zeros at the end, longer input is cut.
std::array<uint8_t, 32> SliceToArray(std::string_view input);
std::array<uint8_t, 64> SliceToArray64(std::string_view input);

inline std::string CopySlice(std::string_view input) { return std::string(input); }

// The bytes of a fixed-size array as a byte string.
template <size_t N>
std::string ArrayToString(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

}  // namespace signal_protocol::bytehelper
