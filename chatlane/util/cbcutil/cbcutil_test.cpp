#include "chatlane/util/cbcutil/cbcutil.h"

#include <gtest/gtest.h>

namespace chatlane::cbcutil {
namespace {

const std::string kKey(32, 'K');
const std::string kIV(16, 'I');

// One raw CBC block of `plain` (16 bytes): the first block of its padded
// encryption, since padding only adds blocks after it.
std::string RawBlock(const std::string& plain) { return Encrypt(kKey, kIV, plain)->substr(0, 16); }

TEST(CBC, RoundTripsAndPaddedSizes) {
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::string plain(n, 'p');
    auto ct = Encrypt(kKey, kIV, plain);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16) << n;
    EXPECT_GE(ct->capacity(), ct->size() + 10);  // room for the media MAC
    EXPECT_EQ(*Decrypt(kKey, kIV, *ct), plain);
  }
  auto with_iv = EncryptWithRandomIV(kKey, "hello");
  ASSERT_TRUE(with_iv.ok());
  EXPECT_EQ(with_iv->size(), 32u);
  EXPECT_EQ(*Decrypt(kKey, with_iv->substr(0, 16), with_iv->substr(16)), "hello");
}

TEST(CBC, DecryptErrorsAndLaxUnpadding) {
  for (size_t n : {0u, 15u, 17u}) {
    EXPECT_EQ(Decrypt(kKey, kIV, std::string(n, 'c')).error().text(),
              "ciphertext isn't a multiple of block size: " + std::to_string(n) + " / 16");
  }
  std::string p(16, 'x');
  p[15] = 0x20;
  EXPECT_EQ(Decrypt(kKey, kIV, RawBlock(p)).error().text(), "padding is greater then the length: 32 / 16");
  p[15] = 0;
  EXPECT_EQ(*Decrypt(kKey, kIV, RawBlock(p)), p);  // a zero pad byte removes nothing
  p[13] = 3, p[14] = 3, p[15] = 1;
  EXPECT_EQ(*Decrypt(kKey, kIV, RawBlock(p)), p.substr(0, 15));
  EXPECT_EQ(Encrypt(std::string(7, 'k'), kIV, "x").error().text(), "crypto/aes: invalid key size 7");
}

// A wrong IV is the caller's mistake: returned, never fatal.
TEST(CBC, WrongIVSizeIsAnError) {
  for (size_t n : {0u, 12u, 15u, 17u, 32u}) {
    std::string iv(n, 'I');
    std::string want = "IV length must equal block size (" + std::to_string(n) + " != 16)";
    EXPECT_EQ(Encrypt(kKey, iv, "x").error().text(), want);
    EXPECT_EQ(Decrypt(kKey, iv, std::string(16, 'c')).error().text(), want);
  }
}

}  // namespace
}  // namespace chatlane::cbcutil
