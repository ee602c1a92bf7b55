/*
 * Tests that initiator and responder reach the same root and chain keys, and that the presence and
 * the order of the DH secrets both matter. Parties holds new random keys for the two sides and
 * builds matching parameter sets from them, so the tests compare results with each other and not
 * with fixed values. The order test assembles the key material by hand and derives from it, which
 * checks the sender's computation against a second one.
 */
#include "signal/ratchet/key_agreement.h"

#include <gtest/gtest.h>

namespace signal_protocol::ratchet {
namespace {

struct Parties {
  ecc::ECKeyPair a_identity = ecc::GenerateKeyPair(), a_base = ecc::GenerateKeyPair();
  ecc::ECKeyPair b_identity = ecc::GenerateKeyPair(), b_signed = ecc::GenerateKeyPair(),
                 b_one_time = ecc::GenerateKeyPair();

  // `one_time` must have the same value here and in Receiver for the two sides to agree; the tests
  // also mix them on purpose.
  SenderParameters Sender(bool one_time) {
    SenderParameters p = NewEmptySenderParameters();
    p.SetOurIdentityKey(identity::NewKeyPair(identity::NewKey(a_identity.PublicKey()), a_identity.PrivateKey()));
    p.SetOurBaseKey(a_base);
    p.SetTheirIdentityKey(identity::NewKey(b_identity.PublicKey()));
    p.SetTheirSignedPreKey(b_signed.PublicKey());
    // CalculateSenderSession does not read this key, so it has no effect on the results compared
    // here.
    p.SetTheirRatchetKey(b_signed.PublicKey());
    if (one_time) p.SetTheirOneTimePreKey(b_one_time.PublicKey());
    return p;
  }
  ReceiverParameters Receiver(bool one_time) {
    ReceiverParameters p = NewEmptyReceiverParameters();
    p.SetOurIdentityKeyPair(identity::NewKeyPair(identity::NewKey(b_identity.PublicKey()), b_identity.PrivateKey()));
    p.SetOurSignedPreKey(b_signed);
    p.SetOurRatchetKey(b_signed);
    if (one_time) p.SetOurOneTimePreKey(b_one_time);
    p.SetTheirBaseKey(a_base.PublicKey());
    p.SetTheirIdentityKey(identity::NewKey(a_identity.PublicKey()));
    return p;
  }
};

// Uses the private half of `ours` and the public half of `theirs`.
std::string DH(const ecc::ECKeyPair& ours, const ecc::ECKeyPair& theirs) {
  auto s = kdf::CalculateSharedSecret(theirs.PublicKey()->PublicKey(), ours.PrivateKey()->Serialize());
  return std::string(reinterpret_cast<const char*>(s.data()), 32);
}

TEST(KeyAgreement, BothSidesAgree) {
  Parties p;
  for (bool one_time : {false, true}) {
    auto s = CalculateSenderSession(p.Sender(one_time)).value();
    auto r = CalculateReceiverSession(p.Receiver(one_time)).value();
    EXPECT_EQ(s.RootKey.Bytes(), r.RootKey.Bytes());
    EXPECT_EQ(s.ChainKey.KeyBytes(), r.ChainKey.KeyBytes());
    EXPECT_EQ(s.ChainKey.Index(), 0u);
    EXPECT_EQ(s.RootKey.Bytes().size(), 32u);
  }
  // With and without the one-time key the keys differ.
  EXPECT_NE(CalculateSenderSession(p.Sender(false))->RootKey.Bytes(),
            CalculateSenderSession(p.Sender(true))->RootKey.Bytes());
  // A one-sided one-time key breaks agreement.
  EXPECT_NE(CalculateSenderSession(p.Sender(true))->RootKey.Bytes(),
            CalculateReceiverSession(p.Receiver(false))->RootKey.Bytes());
}

TEST(KeyAgreement, MaterialOrderMatters) {
  Parties p;
  std::string dh[4] = {DH(p.a_identity, p.b_signed), DH(p.a_base, p.b_identity), DH(p.a_base, p.b_signed),
                       DH(p.a_base, p.b_one_time)};
  // The first 32 of the 64 derived bytes are the root key, which is what the comparisons below
  // use.
  auto derive = [](const std::string& material) {
    return kdf::DeriveSecrets(material, "", "WhisperText", 64).value().substr(0, 32);
  };
  std::string in_order = GenDiscontinuity() + dh[0] + dh[1] + dh[2] + dh[3];
  EXPECT_EQ(derive(in_order), CalculateSenderSession(p.Sender(true))->RootKey.Bytes());
  EXPECT_EQ(derive(GenDiscontinuity() + dh[0] + dh[1] + dh[2]),
            CalculateSenderSession(p.Sender(false))->RootKey.Bytes());
  // Tries the six pairs from (0,1) to (2,3). The prefix stays in front, so only the order of the
  // secrets changes.
  for (int i = 0; i < 4; i++) {
    for (int j = i + 1; j < 4; j++) {
      std::string swapped[4] = {dh[0], dh[1], dh[2], dh[3]};
      std::swap(swapped[i], swapped[j]);
      std::string m = GenDiscontinuity() + swapped[0] + swapped[1] + swapped[2] + swapped[3];
      EXPECT_NE(derive(m), derive(in_order)) << i << " " << j;
    }
  }
  EXPECT_EQ(GenDiscontinuity(), std::string(32, '\xFF'));
}

// With nothing set, the null checks must return an error before any key is dereferenced.
TEST(KeyAgreement, MissingKeysAreErrors) {
  EXPECT_FALSE(CalculateSenderSession(NewEmptySenderParameters()).ok());
  EXPECT_FALSE(CalculateReceiverSession(NewEmptyReceiverParameters()).ok());
}

}  // namespace
}  // namespace signal_protocol::ratchet
