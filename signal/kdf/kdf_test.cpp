#include "signal/kdf/kdf.h"

#include <gtest/gtest.h>

#include "kit/encoding.h"
#include "signal/ecc/keys.h"
#include "signal/keys/chain/chain_key.h"

namespace signal_protocol::kdf {
namespace {

std::string Hex(std::string_view h) { return kit::HexDecode(h).value(); }

std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s.push_back(static_cast<char>(i));
  return s;
}

// RFC 5869, appendix A, cases 1 to 3 (HMAC-SHA256).
TEST(DeriveSecrets, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    size_t n;
    std::string okm;
  } cases[] = {
      {Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), Hex("000102030405060708090a0b0c"),
       Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       Hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2"
           "f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {Hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42,
       Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  // Forwards and backwards: the derivation keeps no state between calls.
  for (int order : {0, 1, 2, 1, 0, 2, 2, 0}) {
    const Case& c = cases[order];
    auto got = DeriveSecrets(c.ikm, c.salt, c.info, c.n);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(kit::HexEncode(*got), kit::HexEncode(c.okm));
  }
}

TEST(DeriveSecrets, EmptySaltIsThirtyTwoZeros) {
  auto a = DeriveSecrets("input", "", "WhisperText", 64);
  auto b = DeriveSecrets("input", std::string(32, '\0'), "WhisperText", 64);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
}

TEST(DeriveSecrets, LengthLimit) {
  EXPECT_TRUE(DeriveSecrets("k", "", "i", 255 * 32).ok());
  auto over = DeriveSecrets("k", "", "i", 255 * 32 + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "hkdf: entropy limit reached");
}

TEST(CalculateSharedSecret, AgreesBothWays) {
  kit::ReplayRandom r(std::string(32, 'a') + std::string(32, 'b'));
  ecc::ECKeyPair x = ecc::GenerateKeyPair(r), y = ecc::GenerateKeyPair(r);
  auto s1 = CalculateSharedSecret(y.PublicKey()->PublicKey(), x.PrivateKey()->Serialize());
  auto s2 = CalculateSharedSecret(x.PublicKey()->PublicKey(), y.PrivateKey()->Serialize());
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, ecc::KeyBytes{});
  // A low-order point gives zero, which is returned rather than refused.
  EXPECT_EQ(CalculateSharedSecret(ecc::KeyBytes{}, x.PrivateKey()->Serialize()), ecc::KeyBytes{});
}

// RFC 7748, section 6.1.
TEST(CalculateSharedSecret, Rfc7748Vector) {
  auto alice = ecc::KeyFromBytes(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob_pub = ecc::KeyFromBytes(Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto shared = CalculateSharedSecret(bob_pub, alice);
  EXPECT_EQ(kit::HexEncode(std::string_view(reinterpret_cast<char*>(shared.data()), 32)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// RFC 4231, test case 2 (HMAC-SHA256 of "what do ya want for nothing?"
// under "Jefe").
TEST(HmacSha256Twice, KnownAnswer) {
  ecc::KeyBytes a, b;
  HmacSha256Twice("Jefe", "what do ya want for nothing?", "what do ya want for nothing?", a, b);
  const std::string want = Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(std::string(a.begin(), a.end()), want);
  EXPECT_EQ(std::string(b.begin(), b.end()), want);
}

// The context the two MACs share carries nothing from one call to the
// next: every pair of keys in turns (shorter, as long as and longer than
// SHA-256's block, empty), each call the same as two HMACs of their own.
TEST(HmacSha256Twice, SameAsTwoHmacsWhateverCameBefore) {
  const std::vector<std::string> keys = {
      "", std::string(1, 'a'), std::string(32, 'k'), std::string(64, 'K'), std::string(65, 'L'), Range(0, 200)};
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"\x01", "\x02"}, {"", ""}, {std::string(1000, 'm'), "\x02"}, {"\x02", std::string(70, 'n')}};
  auto bytes = [](const ecc::KeyBytes& k) { return std::string(k.begin(), k.end()); };
  for (const auto& before : keys) {
    for (const auto& key : keys) {
      for (const auto& [first, second] : messages) {
        ecc::KeyBytes x, y;
        HmacSha256Twice(before, second, first, x, y);  // another key, the messages the other way
        HmacSha256Twice(key, first, second, x, y);
        EXPECT_EQ(bytes(x), bytes(HmacSha256(key, {first}))) << key.size() << " after " << before.size();
        EXPECT_EQ(bytes(y), bytes(HmacSha256(key, {second}))) << key.size() << " after " << before.size();
      }
    }
  }
}

// A chain key's message keys and step with the two HMACs under one key
// set are the ones made apart; bytes made for another index are not used.
TEST(HmacSha256Twice, ChainKeyStepsAsBefore) {
  keys::chain::Key a(&DeriveSecrets, std::string(32, 'c'), 7), b = a;
  for (int i = 0; i < 3; i++) {
    keys::chain::Key::NextBytes next;
    auto together = a.MessageKeys(next).value();
    auto apart = b.MessageKeys().value();
    EXPECT_EQ(together.CipherKey(), apart.CipherKey());
    EXPECT_EQ(together.MacKey(), apart.MacKey());
    EXPECT_EQ(together.Iv(), apart.Iv());
    EXPECT_EQ(together.Index(), apart.Index());
    a.StepTo(next);
    b.Step();
    EXPECT_EQ(a.KeyBytes(), b.KeyBytes());
    EXPECT_EQ(a.Index(), b.Index());
    EXPECT_EQ(a.KeyBytes(), b.KeyBytes());
  }
  keys::chain::Key::NextBytes stale;
  (void)a.MessageKeys(stale).value();
  a.Step();
  b.Step();
  a.StepTo(stale);  // made for the key before: a step of its own
  b.Step();
  EXPECT_EQ(a.KeyBytes(), b.KeyBytes());
  EXPECT_EQ(a.Index(), b.Index());
}

}  // namespace
}  // namespace signal_protocol::kdf
