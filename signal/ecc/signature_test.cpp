#include "signal/ecc/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "kit/encoding.h"
#include "signal/kdf/kdf.h"

namespace signal_protocol::ecc {
namespace {

std::string Hex(std::string_view h) { return kit::HexDecode(h).value(); }

KeyBytes Arr(std::string_view bytes) { return KeyFromBytes(bytes); }

Signature SigOf(std::string_view bytes) {
  Signature s{};
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

// RFC 8032, section 7.1.
struct Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(VerifySignature, Rfc8032VectorsInMontgomeryForm) {
  ASSERT_GE(sodium_init(), 0);
  int signs[2] = {0, 0};
  for (const Vector& v : kRfc8032) {
    std::string ed = Hex(v.public_key), msg = Hex(v.message), sig = Hex(v.signature);
    // The vector itself, checked as plain Ed25519 first.
    uint8_t pk[32], sk[64];
    crypto_sign_ed25519_seed_keypair(pk, sk, reinterpret_cast<const uint8_t*>(Hex(v.secret).data()));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(pk), 32), ed);
    ASSERT_EQ(crypto_sign_ed25519_verify_detached(reinterpret_cast<const uint8_t*>(sig.data()),
                                                  reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), pk),
              0);
    // Montgomery form of the key; the Edwards sign travels in the signature.
    KeyBytes u{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), pk), 0);
    int sign = pk[31] >> 7;
    signs[sign]++;
    Signature s = SigOf(sig);
    s[63] = static_cast<uint8_t>(s[63] | (sign << 7));
    DjbECPublicKey key(u);
    EXPECT_TRUE(VerifySignature(key, msg, s)) << v.public_key;
    // The y-coordinate comes back exactly.
    KeyBytes y = MontgomeryToEdwardsY(u);
    KeyBytes want = Arr(ed);
    want[31] &= 0x7F;
    EXPECT_EQ(y, want);
    // Without the sign bit the key is another point, and the check fails.
    Signature flipped = s;
    flipped[63] ^= 0x80;
    EXPECT_FALSE(VerifySignature(key, msg, flipped));
    if (!msg.empty()) {
      std::string bad = msg;
      bad[0] ^= 1;
      EXPECT_FALSE(VerifySignature(key, bad, s));
    }
  }
  EXPECT_GT(signs[0], 0);
  EXPECT_GT(signs[1], 0);
}

TEST(MontgomeryToEdwardsY, SpecialPoints) {
  KeyBytes minus_one{};  // p - 1 = 2^255 - 20
  minus_one.fill(0xFF);
  minus_one[0] = 0xEC;
  minus_one[31] = 0x7F;
  EXPECT_EQ(MontgomeryToEdwardsY(minus_one), KeyBytes{});  // 1/0 taken as 0
  KeyBytes one{};
  one[0] = 1;
  EXPECT_EQ(MontgomeryToEdwardsY(one), KeyBytes{});  // y = 0
  KeyBytes nine{};
  nine[0] = 9;  // the base point: y = 4/5
  KeyBytes base_y = Arr(Hex("5866666666666666666666666666666666666666666666666666666666666666"));
  EXPECT_EQ(MontgomeryToEdwardsY(nine), base_y);
  // Bit 255 of u is ignored.
  KeyBytes nine_high = nine;
  nine_high[31] |= 0x80;
  EXPECT_EQ(MontgomeryToEdwardsY(nine_high), base_y);
}

// The Edwards sign of the public point of a Curve25519 private key.
int EdwardsSign(const KeyBytes& priv) {
  KeyBytes c = priv;
  Clamp(c);
  uint8_t wide[64] = {0}, a[32], enc[32];
  std::copy(c.begin(), c.end(), wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_scalarmult_ed25519_base_noclamp(enc, a);
  return enc[31] >> 7;
}

// The published XEdDSA signer, which negates the scalar to force sign 0.
Signature PublishedXEdDSA(const KeyBytes& k, std::string_view m, const uint8_t z[64]) {
  KeyBytes c = k;
  Clamp(c);
  uint8_t wide[64] = {0}, a[32], enc[32];
  std::copy(c.begin(), c.end(), wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_scalarmult_ed25519_base_noclamp(enc, a);
  if (enc[31] & 0x80) {
    crypto_core_ed25519_scalar_negate(a, a);
    enc[31] &= 0x7F;
  }
  std::string pre(1, '\xFE');
  pre.append(31, '\xFF');
  pre.append(reinterpret_cast<char*>(a), 32);
  pre.append(m);
  pre.append(reinterpret_cast<const char*>(z), 64);
  uint8_t d[64], r[32], r_point[32], h[32], s[32];
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(pre.data()), pre.size());
  crypto_core_ed25519_scalar_reduce(r, d);
  crypto_scalarmult_ed25519_base_noclamp(r_point, r);
  std::string hin(reinterpret_cast<char*>(r_point), 32);
  hin.append(reinterpret_cast<char*>(enc), 32);
  hin.append(m);
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(hin.data()), hin.size());
  crypto_core_ed25519_scalar_reduce(h, d);
  crypto_core_ed25519_scalar_mul(s, h, a);
  crypto_core_ed25519_scalar_add(s, s, r);
  Signature sig;
  std::copy_n(r_point, 32, sig.begin());
  std::copy_n(s, 32, sig.begin() + 32);
  return sig;
}

TEST(CalculateSignature, BothSignsAndPublishedScheme) {
  ASSERT_GE(sodium_init(), 0);
  bool seen[2] = {false, false};
  const std::string msg = "\x05 a signed pre-key, in its typed form";
  for (int i = 0; i < 64 && !(seen[0] && seen[1]); i++) {
    std::string seed(32, static_cast<char>(i));
    seed[5] = 'k';
    kit::ReplayRandom rnd(seed);
    ECKeyPair pair = GenerateKeyPair(rnd);
    int sign = EdwardsSign(pair.PrivateKey()->Serialize());
    if (seen[sign]) continue;
    seen[sign] = true;

    Signature s1 = CalculateSignature(*pair.PrivateKey(), msg);
    Signature s2 = CalculateSignature(*pair.PrivateKey(), msg);
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1[63] >> 7, sign);
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, s1));
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, s2));

    std::string bad_msg = msg;
    bad_msg[3] ^= 0x10;
    EXPECT_FALSE(VerifySignature(*pair.PublicKey(), bad_msg, s1));
    Signature bad_r = s1;
    bad_r[7] ^= 0x01;
    EXPECT_FALSE(VerifySignature(*pair.PublicKey(), msg, bad_r));
    for (int bit : {5, 6}) {
      Signature big_s = s1;
      big_s[63] = static_cast<uint8_t>(big_s[63] | (1 << bit));
      EXPECT_FALSE(VerifySignature(*pair.PublicKey(), msg, big_s)) << "bit " << bit;
    }

    uint8_t z[64];
    for (int j = 0; j < 64; j++) z[j] = static_cast<uint8_t>(j * 3 + i);
    Signature published = PublishedXEdDSA(pair.PrivateKey()->Serialize(), msg, z);
    EXPECT_EQ(published[63] >> 7, 0);
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, published));
  }
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

TEST(CalculateSignature, ReplaysFromRecordedRandomness) {
  kit::ReplayRandom keys(std::string(32, 'q'));
  ECKeyPair pair = GenerateKeyPair(keys);
  std::string z(64, 'z');
  kit::ReplayRandom r1(z), r2(z);
  EXPECT_EQ(CalculateSignature(*pair.PrivateKey(), "m", r1), CalculateSignature(*pair.PrivateKey(), "m", r2));
  EXPECT_EQ(r1.Remaining(), 0u);
}

TEST(VerifySignature, WrongLengthIsFalse) {
  kit::ReplayRandom keys(std::string(32, 'q'));
  ECKeyPair pair = GenerateKeyPair(keys);
  Signature s = CalculateSignature(*pair.PrivateKey(), "m");
  std::string bytes(reinterpret_cast<char*>(s.data()), 64);
  EXPECT_TRUE(VerifySignature(*pair.PublicKey(), "m", std::string_view(bytes)));
  EXPECT_FALSE(VerifySignature(*pair.PublicKey(), "m", std::string_view(bytes).substr(0, 63)));
  EXPECT_FALSE(VerifySignature(*pair.PublicKey(), "m", std::string_view()));
}

}  // namespace
}  // namespace signal_protocol::ecc
