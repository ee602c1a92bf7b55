/*
 * Checks key generation and pre-key signing against the Signal primitives they are built on. Key
 * pairs are made from secure, fixed and replayed bytes, and signatures are verified over a message
 * that the test assembles itself.
 */
#include "chatlane/util/keys/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "signal/ecc/keys.h"
#include "signal/ecc/signature.h"

namespace chatlane::keys {
namespace {

namespace ecc = signal_protocol::ecc;

// Builds the signed message without using Sign, so a change of its layout there makes verification
// fail.
std::string SignedForm(const Key& pub) {
  std::string m(1, '\x05');
  m.append(reinterpret_cast<const char*>(pub.data()), pub.size());
  return m;
}

TEST(Keys, NewKeyPairIsClamped) {
  for (int i = 0; i < 64; i++) {
    KeyPair kp = NewKeyPair();
    // Clamping clears the low three bits of the first byte, clears bit 7 of the last and sets its
    // bit 6: bytes of 255 become 248 and 127.
    EXPECT_EQ(kp.Priv[0] % 8, 0);
    EXPECT_LT(kp.Priv[31], 128);
    EXPECT_NE(kp.Priv[31] & 64, 0);
    EXPECT_EQ(kp.Pub, ecc::PublicFromPrivate(kp.Priv));
  }
}

TEST(Keys, FromPrivateKeyKeepsBytes) {
  Key all;
  all.fill(255);
  KeyPair kp = NewKeyPairFromPrivateKey(all);
  EXPECT_EQ(kp.Priv, all);
  Key clamped = all;
  ecc::Clamp(clamped);
  // X25519 clamps the scalar while it computes, so the raw and the clamped bytes give one public
  // key.
  EXPECT_EQ(kp.Pub, NewKeyPairFromPrivateKey(clamped).Pub);
}

TEST(Keys, ReplayedRandomGivesTheSameKey) {
  std::string bytes(32, '\x11');
  kit::ReplayRandom a(bytes), b(bytes);
  EXPECT_EQ(NewKeyPair(a), NewKeyPair(b));
}

TEST(Keys, PreKeysAndSignatures) {
  KeyPair identity = NewKeyPair();
  PreKey plain = NewPreKey(7);
  EXPECT_EQ(plain.KeyID, 7u);
  EXPECT_FALSE(plain.Signature.has_value());

  PreKey signed_pre = identity.CreateSignedPreKey(1);
  EXPECT_EQ(signed_pre.KeyID, 1u);
  ASSERT_TRUE(signed_pre.Signature.has_value());
  EXPECT_NE(signed_pre.KeyPair, identity);
  ecc::DjbECPublicKey identity_pub(identity.Pub);
  EXPECT_TRUE(ecc::VerifySignature(identity_pub, SignedForm(signed_pre.KeyPair.Pub), *signed_pre.Signature));
  // The signature covers exactly the type byte and the key.
  Key other = signed_pre.KeyPair.Pub;
  // One flipped bit must be enough to void the signature.
  other[0] ^= 1;
  EXPECT_FALSE(ecc::VerifySignature(identity_pub, SignedForm(other), *signed_pre.Signature));
  // Randomised.
  EXPECT_NE(identity.Sign(signed_pre), identity.Sign(signed_pre));
}

}  // namespace
}  // namespace chatlane::keys
