// The padding of a Signal plaintext below version 3: N bytes of value N
// (1..15) at its end, added by the sender and checked and removed by the
// receiver.
//
// Library: chatlane_padding.
//
// Stateless; safe to call from any thread (the random source is the
// caller's).
#pragma once

#include <string>
#include <string_view>

#include "kit/random.h"
#include "kit/result.h"

namespace chatlane::padding {

// Appends N bytes of value N (1..15) drawn from `random`.
std::string padMessage(std::string plaintext, kit::RandomSource& random);
// Version 3: unchanged. Else removes valid padding, or fails.
kit::Result<std::string> unpadMessage(std::string plaintext, int version);
bool isValidPadding(std::string_view plaintext);

}  // namespace chatlane::padding
