#include "signal/cipher/cbc.h"

#include <gtest/gtest.h>

namespace signal_protocol::cipher {
namespace {

const std::string kKey(32, 'K');
const std::string kIv(16, 'I');

TEST(Cbc, RoundTripLengths) {
  struct {
    size_t in, out;
  } cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  for (auto c : cases) {
    std::string plain(c.in, 'p');
    auto ct = EncryptCbc(std::string_view(kIv), kKey, plain);
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(ct->size(), c.out) << c.in;
    const std::string before = *ct;
    auto back = DecryptCbc(std::string_view(kIv), kKey, *ct);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, plain);
    EXPECT_EQ(*ct, before);  // the caller's ciphertext stays as it was
  }
}

// A given IV has a path of its own: the same bytes as through the form
// that may draw an IV, for every length around the blocks and every key
// size, and the same first error for inputs wrong twice.
TEST(Cbc, GivenIvAsThroughTheOptionalForm) {
  kit::ReplayRandom unused("");
  for (const std::string& key : {std::string(16, 'a'), std::string(24, 'b'), kKey}) {
    for (size_t n = 0; n <= 70; n++) {
      std::string plain;
      for (size_t i = 0; i < n; i++) plain.push_back(static_cast<char>(i * 7 + n));
      auto given = EncryptCbc(std::string_view(kIv), key, plain);
      auto through_optional = EncryptCbc(std::optional<std::string_view>(kIv), key, plain, unused);
      ASSERT_TRUE(given.ok() && through_optional.ok()) << n;
      EXPECT_EQ(*given, *through_optional) << key.size() << " " << n;
    }
  }
  for (const auto& [key, iv] : {std::pair<std::string, std::string>{std::string(31, 'k'), "short"},
                                {std::string(0, 'k'), ""}, {kKey, std::string(17, 'i')}}) {
    auto given = EncryptCbc(std::string_view(iv), key, "x");
    auto through_optional = EncryptCbc(std::optional<std::string_view>(iv), key, "x", unused);
    ASSERT_FALSE(given.ok());
    ASSERT_FALSE(through_optional.ok());
    EXPECT_EQ(given.error().text(), through_optional.error().text());
  }
}

TEST(Cbc, WithoutIvPrependsOne) {
  kit::ReplayRandom r(std::string(16, 'v'));
  auto ct = EncryptCbc(std::nullopt, kKey, "hello", r);
  ASSERT_TRUE(ct.ok());
  ASSERT_EQ(ct->size(), 32u);
  EXPECT_EQ(ct->substr(0, 16), std::string(16, 'v'));
  auto back = DecryptCbc(std::nullopt, kKey, *ct);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "hello");
}

TEST(Cbc, Errors) {
  auto short_ct = DecryptCbc(std::string_view(kIv), kKey, std::string(15, 'c'));
  ASSERT_FALSE(short_ct.ok());
  EXPECT_EQ(short_ct.error().text(), "ciphertext is shorter then block size: 15 / 16");

  struct Case {
    kit::Result<std::string> got;
    std::string text;
  } cases[] = {
      {DecryptCbc(std::string_view(kIv), kKey, std::string(17, 'c')),
       "ciphertext is not a whole number of blocks: 17 bytes"},
      // The IV only: nothing to decrypt.
      {DecryptCbc(std::nullopt, kKey, std::string(16, 'c')), "ciphertext is not a whole number of blocks: 0 bytes"},
      {EncryptCbc(std::string_view(kIv), std::string(31, 'k'), "x"), "crypto/aes: invalid key size 31"},
      {DecryptCbc(std::string_view(kIv), std::string(20, 'k'), std::string(16, 'c')),
       "crypto/aes: invalid key size 20"},
      {EncryptCbc(std::string_view("short"), kKey, "x"), "IV length must equal block size: 5 / 16"},
      {DecryptCbc(std::string_view("short"), kKey, std::string(16, 'c')), "IV length must equal block size: 5 / 16"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.text;
    EXPECT_EQ(c.got.error().text(), c.text);
  }
}

// Encrypts raw blocks without padding, to steer the last decrypted byte.
std::string RawEncrypt(std::string blocks) {
  // The padded form of blocks[0..n-16) with a final full block of 16s is what
  // EncryptCbc makes; cut that last block off to get the raw encryption.
  auto ct = EncryptCbc(std::string_view(kIv), kKey, blocks);
  return ct->substr(0, blocks.size());
}

TEST(Cbc, LenientUnpadding) {
  std::string zero_last(32, 'a');
  zero_last[31] = 0;
  auto back = DecryptCbc(std::string_view(kIv), kKey, RawEncrypt(zero_last));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, zero_last);  // n = 0 drops nothing

  std::string big(32, 'a');
  big[31] = 40;
  auto bad = DecryptCbc(std::string_view(kIv), kKey, RawEncrypt(big));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "padding is greater then the length: 40 / 32");

  std::string loose(32, 'a');
  loose[31] = 3;  // the dropped bytes are not checked
  auto cut = DecryptCbc(std::string_view(kIv), kKey, RawEncrypt(loose));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(*cut, std::string(29, 'a'));
}

}  // namespace
}  // namespace signal_protocol::cipher
