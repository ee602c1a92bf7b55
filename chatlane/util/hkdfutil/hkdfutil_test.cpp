/*
 * Checks HKDF-SHA256 output against known vectors, the zero-length request and its own longer
 * output.
 */
#include "chatlane/util/hkdfutil/hkdfutil.h"

#include <gtest/gtest.h>

#include "kit/encoding.h"

namespace chatlane::hkdfutil {
namespace {

std::string Hex(const char* h) { return *kit::HexDecode(h); }

TEST(HKDF, MatchesRFC5869) {
  std::string ikm(22, '\x0b');
  EXPECT_EQ(kit::HexEncode(SHA256(ikm, Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info.
  EXPECT_EQ(kit::HexEncode(SHA256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_EQ(SHA256(ikm, "", "", 0), "");
  // HKDF builds its output in 32-byte blocks, each fed into the next, so 160 bytes take five
  // blocks and a shorter request is a prefix of a longer one.
  std::string keys = SHA256(std::string(32, 'k'), "", "WhatsApp Mutation Keys", 160);
  EXPECT_EQ(keys.size(), 160u);
  EXPECT_EQ(SHA256(std::string(32, 'k'), "", "WhatsApp Mutation Keys", 32), keys.substr(0, 32));
}

}  // namespace
}  // namespace chatlane::hkdfutil
