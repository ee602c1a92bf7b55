#include "signal/cipher/cbc.h"

#include <gtest/gtest.h>

#include "kit/encoding.h"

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
                                {std::string(0, 'k'), ""},
                                {kKey, std::string(17, 'i')}}) {
    auto given = EncryptCbc(std::string_view(iv), key, "x");
    auto through_optional = EncryptCbc(std::optional<std::string_view>(iv), key, "x", unused);
    ASSERT_FALSE(given.ok());
    ASSERT_FALSE(through_optional.ok());
    EXPECT_EQ(given.error().text(), through_optional.error().text());
  }
}

// The published AES-128 CBC example (NIST SP 800-38A, F.2.1): four whole
// blocks, so the padding is a fifth block of its own. Both forms give the
// example's blocks, and the whole decrypts back to the example's text.
TEST(Cbc, KnownAnswerOfThePublishedExample) {
  auto hex = [](std::string_view text) {
    auto bytes = kit::HexDecode(text);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
  };
  const std::string key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string want =
      hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
          "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  kit::ReplayRandom unused("");
  auto given = EncryptCbc(std::string_view(iv), key, plain);
  auto through_optional = EncryptCbc(std::optional<std::string_view>(iv), key, plain, unused);
  ASSERT_TRUE(given.ok() && through_optional.ok());
  ASSERT_EQ(given->size(), 80u);
  EXPECT_EQ(given->substr(0, 64), want);
  EXPECT_EQ(*through_optional, *given);
  auto back = DecryptCbc(std::optional<std::string_view>(iv), key, *given);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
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
