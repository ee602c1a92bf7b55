#include "signal/ecc/keys.h"

#include <gtest/gtest.h>

#include "kit/format.h"

namespace signal_protocol::ecc {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DecodePoint, Cases) {
  std::string key32(32, '\0');
  for (int i = 0; i < 32; i++) key32[i] = static_cast<char>(i + 1);

  auto full = DecodePoint("\x05" + key32);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)->PublicKey(), KeyFromBytes(key32));

  auto short_key = DecodePoint("\x05" + key32.substr(0, 31));
  ASSERT_TRUE(short_key.ok());
  KeyBytes want = KeyFromBytes(key32);
  want[31] = 0;
  EXPECT_EQ((*short_key)->PublicKey(), want);

  auto bad = DecodePoint("\x07" + key32);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(kit::Is(bad.error(), ErrBadKeyType));
  EXPECT_EQ(bad.error().text(), "bad key type 7");

  auto empty = DecodePoint("");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(kit::Is(empty.error(), ErrBadKeyType));
}

TEST(DjbECPublicKey, SerializeRoundTrip) {
  KeyBytes raw{};
  raw.fill(0xAB);
  DjbECPublicKey key(raw);
  std::string ser = key.Serialize();
  ASSERT_EQ(ser.size(), 33u);
  EXPECT_EQ(ser[0], '\x05');
  auto back = DecodePoint(ser);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->PublicKey(), raw);
  EXPECT_EQ((*back)->Type(), 5);
}

TEST(GenerateKeyPair, ClampedAndReplayable) {
  for (int round = 0; round < 16; round++) {
    std::string seed(32, static_cast<char>(round * 17 + 255));
    kit::ReplayRandom a(seed), b(seed);
    ECKeyPair p1 = GenerateKeyPair(a), p2 = GenerateKeyPair(b);
    KeyBytes priv = p1.PrivateKey()->Serialize();
    EXPECT_EQ(priv[0] % 8, 0);
    EXPECT_GE(priv[31], 64);
    EXPECT_LE(priv[31], 127);
    EXPECT_EQ(p1.PublicKey()->PublicKey(), p2.PublicKey()->PublicKey());
    EXPECT_EQ(p1.PublicKey()->PublicKey(), PublicFromPrivate(priv));
  }
  (void)Bytes;
}

}  // namespace
}  // namespace signal_protocol::ecc
