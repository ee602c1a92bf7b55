// The padding of plaintexts below version 3: every random byte's length,
// and the removal's cases.
#include "chatlane/util/padding/padding.h"
#include "kit/testing/fixed_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace chatlane::padding {
namespace {

using kit::testing::FixedRandom;

TEST(Padding, Table) {
  // Only the low four bits matter: 0x13 pads by 3, 0x10 by 15. Running through all 256 values
  // covers both nibbles.
  for (int b = 0; b < 256; b++) {
    FixedRandom r(static_cast<uint8_t>(b));
    std::string padded = padMessage("hello", r);
    const size_t n = padded.size() - 5;
    EXPECT_EQ(n, (b & 15) == 0 ? 15u : static_cast<size_t>(b & 15));
    EXPECT_EQ(static_cast<size_t>(padded.back()), n);
    EXPECT_EQ(*unpadMessage(padded, 2), "hello");
  }
  // `out` is absent when removal must fail, and `err` then holds the exact text. In "ab\x02\x01"
  // the last byte asks for one byte only, so the 2 before it stays; in "ab\x01\x02" two bytes are
  // claimed but the first of them is 1. Fifteen bytes of 15 are all padding and leave an empty
  // text.
  struct Case {
    std::string in;
    int version;
    std::optional<std::string> out;
    std::string err;
  } cases[] = {
      {"abc\x03\x03\x03", 3, "abc\x03\x03\x03", ""},
      {"", 2, std::nullopt, "plaintext is empty"},
      {std::string("abc\0", 4), 2, std::string("abc\0", 4), ""},  // N = 0 removes nothing
      {"a\x05", 2, std::nullopt, "plaintext doesn't have expected padding"},
      {"ab\x02\x01", 2, "ab\x02", ""},
      {"ab\x01\x02", 2, std::nullopt, "plaintext doesn't have expected padding"},
      {std::string(15, '\x0f'), 2, "", ""},
  };
  for (const auto& c : cases) {
    auto r = unpadMessage(c.in, c.version);
    if (c.out) {
      // Stops here on failure, because the next line reads the value.
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace chatlane::padding
