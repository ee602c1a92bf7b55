/*
 * Checks signing and verification against RFC 8032 vectors, stored signatures and reference
 * routines written straight on libsodium. Keys, messages and nonce salts mostly come from fixed or
 * hashed bytes replayed through kit::ReplayRandom, so signatures can be compared byte for byte;
 * tests that need nothing but a verdict may use the default random source. Keys keep a derived
 * point or y-coordinate after first use, so many tests repeat a call on one key and on copies
 * taken before and after that use. The threaded tests release their threads from a latch so that
 * the first uses collide.
 */
#include "signal/ecc/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <latch>
#include <thread>
#include <vector>

#include "kit/encoding.h"
#include "kit/format.h"
#include "signal/kdf/kdf.h"

namespace signal_protocol::ecc {
namespace {

std::string Hex(std::string_view h) { return kit::HexDecode(h).value(); }

KeyBytes Arr(std::string_view bytes) { return KeyFromBytes(bytes); }

// `bytes` must hold at most 64 bytes, because the copy is bounded by the input and not by the
// array; a shorter input leaves zeros at the end.
Signature SigOf(std::string_view bytes) {
  Signature s{};
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

// RFC 8032, section 7.1.
struct Vector {
  // The 32-byte Ed25519 seed, which is hashed to get the scalar. It is not a Curve25519 private
  // key, so these vectors exercise the verifier and not CalculateSignature.
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
// The top bit of a public key's last byte is its Edwards sign: 1a, 0c and 25 give 0 and bf gives
// 1, so the fourth vector alone covers sign 1.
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
    // The temporary string from Hex lives until the end of this full expression, so the pointer
    // into it stays valid for the call.
    crypto_sign_ed25519_seed_keypair(pk, sk, reinterpret_cast<const uint8_t*>(Hex(v.secret).data()));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(pk), 32), ed);
    ASSERT_EQ(crypto_sign_ed25519_verify_detached(reinterpret_cast<const uint8_t*>(sig.data()),
                                                  reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), pk),
              0);
    // Montgomery form of the key; the Edwards sign travels in the signature.
    KeyBytes u{};
    // A point and its negative share one u-coordinate, so this conversion loses the sign; it has
    // to be read from pk separately.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), pk), 0);
    int sign = pk[31] >> 7;
    signs[sign]++;
    Signature s = SigOf(sig);
    // The scalar S is below L, a little over 2^252, so bit 7 of the last byte is free to carry the
    // sign. For the fourth vector 0x04 | 0x80 gives 0x84.
    s[63] = static_cast<uint8_t>(s[63] | (sign << 7));
    DjbECPublicKey key(u);
    EXPECT_TRUE(VerifySignature(key, msg, s)) << v.public_key;
    // The y-coordinate comes back exactly.
    KeyBytes y = MontgomeryToEdwardsY(u);
    KeyBytes want = Arr(ed);
    // MontgomeryToEdwardsY returns the sign bit as 0, so it is cleared in the expected value too:
    // bf becomes 3f for the fourth vector.
    want[31] &= 0x7F;
    EXPECT_EQ(y, want);
    // Without the sign bit the key is another point, and the check fails.
    Signature flipped = s;
    flipped[63] ^= 0x80;
    EXPECT_FALSE(VerifySignature(key, msg, flipped));
    // The first vector's message is empty and has no byte to alter.
    if (!msg.empty()) {
      std::string bad = msg;
      bad[0] ^= 1;
      EXPECT_FALSE(VerifySignature(key, bad, s));
    }
  }
  // Both counts must be nonzero, or the loop would have passed without trying one of the two
  // signs.
  EXPECT_GT(signs[0], 0);
  EXPECT_GT(signs[1], 0);
}

TEST(MontgomeryToEdwardsY, SpecialPoints) {
  KeyBytes minus_one{};  // p - 1 = 2^255 - 20
  // p is ed ff .. ff 7f in little-endian order, so p - 1 differs from it in the low byte alone. It
  // makes the denominator u + 1 zero.
  minus_one.fill(0xFF);
  minus_one[0] = 0xEC;
  minus_one[31] = 0x7F;
  EXPECT_EQ(MontgomeryToEdwardsY(minus_one), KeyBytes{});  // 1/0 taken as 0
  KeyBytes one{};
  one[0] = 1;
  // Here the numerator is zero, 0 / 2, so the result is the same as above without any division by
  // zero.
  EXPECT_EQ(MontgomeryToEdwardsY(one), KeyBytes{});  // y = 0
  KeyBytes nine{};
  nine[0] = 9;  // the base point: y = 4/5
  // (9 - 1) / (9 + 1) = 4/5. The bytes read as y = 0x66..6658, and 5y = 2^257 - 72 = 4p + 4, which
  // is 4 mod p.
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
  // The reduction takes 64 bytes of input, so the 32-byte scalar goes in the low half and the
  // zeros above it leave its value unchanged.
  uint8_t wide[64] = {0}, a[32], enc[32];
  std::copy(c.begin(), c.end(), wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  // The scalar is already clamped and then reduced mod L, which leaves the point the same because
  // the base point has order L. Clamping it a second time would change the reduced scalar and give
  // another point.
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
  // Negating the scalar negates the point, which keeps y and flips the sign, so clearing the bit
  // gives the encoding of the new point. This must come before the hashes below, which take in
  // both `a` and `enc`.
  if (enc[31] & 0x80) {
    crypto_core_ed25519_scalar_negate(a, a);
    enc[31] &= 0x7F;
  }
  // The prefix is 2^256 - 2 in little-endian order. Without its top bit it is 2^255 - 2, which is
  // above p, so no canonical point encoding equals it and this hash input cannot start like the
  // challenge hash, which begins with the encoded R.
  std::string pre(1, '\xFE');
  pre.append(31, '\xFF');
  // This hashes the reduced and perhaps negated scalar, while SignWithoutAKeptPoint hashes the key
  // bytes as given. The two signers therefore produce different bytes from the same salt, and the
  // tests compare this one by verdict alone.
  pre.append(reinterpret_cast<char*>(a), 32);
  pre.append(m);
  pre.append(reinterpret_cast<const char*>(z), 64);
  uint8_t d[64], r[32], r_point[32], h[32], s[32];
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(pre.data()), pre.size());
  crypto_core_ed25519_scalar_reduce(r, d);
  crypto_scalarmult_ed25519_base_noclamp(r_point, r);
  std::string hin(reinterpret_cast<char*>(r_point), 32);
  // The verifier recomputes this hash over R, the public key and the message in that order, so the
  // key has to go in with the same sign bit that the verifier will use.
  hin.append(reinterpret_cast<char*>(enc), 32);
  hin.append(m);
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(hin.data()), hin.size());
  crypto_core_ed25519_scalar_reduce(h, d);
  // S = h * a + r mod L, which satisfies the check S * B = R + h * A. The result is reduced, so
  // the top bit of the signature comes out 0.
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
  // Tries seeds until a key of each Edwards sign has turned up, with 64 as the limit; the
  // expectations after the loop fail if one sign was not found.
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
    // Each call draws a new salt from the default source, so the same key and message give
    // different signatures, and both must verify.
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s1[63] >> 7, sign);
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, s1));
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, s2));

    std::string bad_msg = msg;
    bad_msg[3] ^= 0x10;
    EXPECT_FALSE(VerifySignature(*pair.PublicKey(), bad_msg, s1));
    Signature bad_r = s1;
    // Byte 7 lies in the first half, so this damages R and leaves S and the sign bit alone.
    bad_r[7] ^= 0x01;
    EXPECT_FALSE(VerifySignature(*pair.PublicKey(), msg, bad_r));
    // Bits 5 and 6 of byte 63 are bits 253 and 254 of S. A reduced S has both clear, so setting
    // either adds 2^253 or 2^254 and puts S above L. Bit 7 is left out because it carries the
    // sign.
    for (int bit : {5, 6}) {
      Signature big_s = s1;
      big_s[63] = static_cast<uint8_t>(big_s[63] | (1 << bit));
      EXPECT_FALSE(VerifySignature(*pair.PublicKey(), msg, big_s)) << "bit " << bit;
    }

    uint8_t z[64];
    for (int j = 0; j < 64; j++) z[j] = static_cast<uint8_t>(j * 3 + i);
    Signature published = PublishedXEdDSA(pair.PrivateKey()->Serialize(), msg, z);
    // The sign is 0 here even for a key whose own point has sign 1, so in that round the verifier
    // has to accept both signs under one public key.
    EXPECT_EQ(published[63] >> 7, 0);
    EXPECT_TRUE(VerifySignature(*pair.PublicKey(), msg, published));
  }
  EXPECT_TRUE(seen[0]);
  EXPECT_TRUE(seen[1]);
}

// The signer as it was before private keys kept their Edwards point: both
// points multiplied out on every call, straight on libsodium.
Signature SignWithoutAKeptPoint(const KeyBytes& k, std::string_view m, const uint8_t z[64]) {
  KeyBytes c = k;
  Clamp(c);
  uint8_t wide[64] = {0}, a[32], a_enc[32];
  std::copy(c.begin(), c.end(), wide);
  crypto_core_ed25519_scalar_reduce(a, wide);
  crypto_scalarmult_ed25519_base_noclamp(a_enc, a);
  std::string pre(1, '\xFE');
  pre.append(31, '\xFF');
  // The key bytes are hashed as they were given, before clamping, so an unclamped key and its
  // clamped form share a public point but get different nonces.
  pre.append(reinterpret_cast<const char*>(k.data()), 32);
  pre.append(m);
  pre.append(reinterpret_cast<const char*>(z), 64);
  uint8_t d[64], r[32], r_enc[32], h[32], s[32];
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(pre.data()), pre.size());
  crypto_core_ed25519_scalar_reduce(r, d);
  crypto_scalarmult_ed25519_base_noclamp(r_enc, r);
  std::string hin(reinterpret_cast<char*>(r_enc), 32);
  hin.append(reinterpret_cast<char*>(a_enc), 32);
  hin.append(m);
  crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(hin.data()), hin.size());
  crypto_core_ed25519_scalar_reduce(h, d);
  crypto_core_ed25519_scalar_mul(s, h, a);
  crypto_core_ed25519_scalar_add(s, s, r);
  Signature sig;
  std::copy_n(r_enc, 32, sig.begin());
  std::copy_n(s, 32, sig.begin() + 32);
  // The challenge hash took in a_enc with its sign bit, so the verifier needs that bit to rebuild
  // the same hash. For example, a last byte of 0x0c with a negative point becomes 0x8c.
  sig[63] = static_cast<uint8_t>((sig[63] & 0x7F) | (a_enc[31] & 0x80));
  return sig;
}

// Deterministic bytes for case `i`: SHA-512 of a label and the number.
std::string CaseBytes(std::string_view label, int i, size_t n) {
  std::string out;
  // Adds 64 bytes a round and trims the surplus: n = 200 takes four blocks, 256 bytes, cut to 200,
  // and n = 0 hashes nothing and returns an empty string.
  for (uint32_t block = 0; out.size() < n; block++) {
    // The separators keep the inputs distinct: case 1, block 11 is "1/11" and case 11, block 1 is
    // "11/1", which would otherwise both read "111".
    std::string in = kit::Sprintf("%s/%d/%d", label, i, block);
    uint8_t d[64];
    crypto_hash_sha512(d, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    out.append(reinterpret_cast<char*>(d), 64);
  }
  out.resize(n);
  return out;
}

// Fails the running test if signing leaves part of `z` unread. A new replay source is made on each
// call, so calls with equal arguments see the same salt from its start.
Signature SignReplaying(const ECPrivateKeyable& key, std::string_view m, const std::string& z) {
  kit::ReplayRandom r(z);
  Signature s = CalculateSignature(key, m, r);
  EXPECT_EQ(r.Remaining(), 0u);
  return s;
}

// Signatures made by the build before keys kept their point: key (not
// clamped; the signer clamps), message, nonce salt Z, signature.
struct FixedSignature {
  const char* key;
  // Plain text that is signed as it stands; the other three fields are hex.
  const char* message;
  const char* z;
  const char* signature;
};
const FixedSignature kSignedBefore[] = {
    {"01080f161d242b323940474e555c636a71787f868d949ba2a9b0b7bec5ccd3da", "",
     "03101d2a3744515e6b7885929facb9c6d3e0edfa0714212e3b4855626f7c8996a3b0bdcad7e4f1fe0b1825323f4c596673808d9aa7b4c1ced"
     "b"
     "e8f5020f1c2936",
     "9c738bff822c42b0f55f36fad316c13519645124523f9486259fe8f1891f6ea38e398a8036e89123071a2af74c3e7839b3dd7cdc40c93cea"
     "d971ba59a654758c"},
    {"20272e353c434a51585f666d747b828990979ea5acb3bac1c8cfd6dde4ebf2f9", "bcdefghij",
     "0815222f3c495663707d8a97a4b1becbd8e5f2ff0c192633404d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb9c6d3"
     "e0edfa0714212e3b",
     "71092c48e68bdb1a60b1a4c1bcc92cfc1214898fc18b7db738d287cb649fca7b067f1845dc1f616f2c608465e99aedd3562e3f490604398d"
     "23eeeea25b9bc00f"},
    {"3f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc030a1118", "cdefghijklmnopqrst",
     "0d1a2734414e5b6875828f9ca9b6c3d0ddeaf704111e2b3845525f6c798693a0adbac7d4e1eefb0815222f3c495663707d8a97a4b1becbd8"
     "e5f2ff0c19263340",
     "14782d1129f7aa2d4c3fa63334744839e9b9a33270bb052032f47e68143dd547a7f0e47cafef9e7a9f88df50c828f2714f9c527a9287c119"
     "12995bc8d22aed0b"},
    {"5e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b22293037", "defghijklmnopqrstuvwxyzabcd",
     "121f2c394653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734414e5b6875828f9ca9b6c3d0dd"
     "eaf704111e2b3845",
     "4b55c081a7558bd042ef61876b3f967aebcad53ced24f3713530835432968cb715c62700539c8768cf015b382daa283a385c7709f90d101b"
     "a7b941cba56a5e8e"},
    {"7d848b9299a0a7aeb5bcc3cad1d8dfe6edf4fb020910171e252c333a41484f56", "efghijklmnopqrstuvwxyzabcdefghijklmn",
     "1724313e4b5865727f8c99a6b3c0cddae7f4010e1b2835424f5c697683909daab7c4d1deebf805121f2c394653606d7a8794a1aebbc8d5e2"
     "effc091623303d4a",
     "e7f6ac56af0f00e88be4909c4e842486e954580216bbe8c1f197ae4bdcd545e0b8fd64397dfebdae87963a85c848b10a26f2c05a682bfc07"
     "dcb4728b22db0d0f"},
    {"9ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f363d444b525960676e75",
     "fghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx",
     "1c293643505d6a7784919eabb8c5d2dfecf90613202d3a4754616e7b8895a2afbcc9d6e3f0fd0a1724313e4b5865727f8c99a6b3c0cddae7"
     "f4010e1b2835424f",
     "49a3efc0922c9cd92f41f925b425bb4574d9c79e0896dccf1b49a610c2d8245dba89deb3171de859ab76a0932965eb4d10f17d9907de2b9b"
     "22c769229a054584"},
    {"bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f868d94",
     "ghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh",
     "212e3b4855626f7c8996a3b0bdcad7e4f1fe0b1825323f4c596673808d9aa7b4c1cedbe8f5020f1c293643505d6a7784919eabb8c5d2dfec"
     "f90613202d3a4754",
     "0191e67187b06ac667821cae666548ce49fe7533adcb4a79c2ddbafc22d105474a78540700c1ff055b231d7c7bdd145b2c0e72d9d1a7e662"
     "89585605568b9603"},
    {"dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3",
     "hijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr",
     "2633404d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb9c6d3e0edfa0714212e3b4855626f7c8996a3b0bdcad7e4f1"
     "fe0b1825323f4c59",
     "fcfd9e414b910cc08d0ace575246540293bde448be6e70531e18f71a058fa97cbda811fe3f616570bd3e21b26b7159db36e1d302e348ec94"
     "93a973862434fb8b"},
};

TEST(CalculateSignature, TheBytesSignedBefore) {
  int signs[2] = {0, 0};
  for (const FixedSignature& v : kSignedBefore) {
    auto key = NewDjbECPrivateKey(Arr(Hex(v.key)));
    std::string z = Hex(v.z), want = Hex(v.signature);
    // The cast matters where char is signed: 0x8c would be -116, and shifting that right by 7
    // gives the index -1 instead of 1.
    signs[static_cast<uint8_t>(want[63]) >> 7]++;
    // The first signature works the point out, the second uses the one kept,
    // a copy of the key carries it.
    for (int round = 0; round < 2; round++) {
      Signature s = SignReplaying(*key, v.message, z);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data()), 64), want) << v.key << " round " << round;
    }
    DjbECPrivateKey copy(*key);
    Signature s = SignReplaying(copy, v.message, z);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data()), 64), want) << v.key << " copy";
  }
  // The signatures end in 8c, 0f, 0b, 8e, 0f, 84, 03 and 8b, so four have the top bit set and four
  // do not.
  EXPECT_EQ(signs[0], 4);
  EXPECT_EQ(signs[1], 4);
}

TEST(CalculateSignature, TheSameBytesAsWithoutAKeptPoint) {
  ASSERT_GE(sodium_init(), 0);
  const size_t lengths[] = {0, 1, 32, 33, 64, 200, 1000};
  int signs[2] = {0, 0};
  for (int i = 0; i < 200; i++) {
    kit::ReplayRandom keys(CaseBytes("key", i, 32));
    ECKeyPair pair = GenerateKeyPair(keys);
    const KeyBytes k = pair.PrivateKey()->Serialize();
    const KeyBytes point = EdwardsPublicFromPrivate(k);
    signs[point[31] >> 7]++;
    // libsodium's own base-point multiplication clamps the same way.
    KeyBytes theirs{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base(theirs.data(), k.data()), 0);
    EXPECT_EQ(point, theirs) << i;

    // A copy made before the point is worked out, and the key itself, signing
    // message after message; then a copy made after.
    DjbECPrivateKey fresh(k);
    // `fresh` has not signed anything, so this copy starts without a point and must work out its
    // own.
    DjbECPrivateKey early_copy(fresh);
    const ECPrivateKeyable* signers[] = {pair.PrivateKey().get(), &early_copy};
    for (const ECPrivateKeyable* key : signers) {
      for (int n = 0; n < 3; n++) {
        // n stays below 3, so i * 7 + n differs for each key and message. The lengths rotate as
        // well: i = 5 gives 200, 1000 and then 0 bytes.
        std::string m = CaseBytes("message", i * 7 + n, lengths[(i + n) % 7]);
        std::string z = CaseBytes("z", i * 7 + n, 64);
        Signature s = SignReplaying(*key, m, z);
        ASSERT_EQ(s, SignWithoutAKeptPoint(k, m, reinterpret_cast<const uint8_t*>(z.data()))) << i << "/" << n;
        EXPECT_TRUE(VerifySignature(*pair.PublicKey(), m, s));
      }
      EXPECT_EQ(key->EdwardsPublicPoint(), point);
    }
    // static_cast checks nothing at run time, so this line relies on GenerateKeyPair making
    // DjbECPrivateKey objects.
    DjbECPrivateKey late_copy(*static_cast<const DjbECPrivateKey*>(pair.PrivateKey().get()));
    EXPECT_EQ(late_copy.EdwardsPublicPoint(), point);
    std::string z = CaseBytes("z-late", i, 64);
    EXPECT_EQ(SignReplaying(late_copy, "late", z),
              SignWithoutAKeptPoint(k, "late", reinterpret_cast<const uint8_t*>(z.data())));
  }
  // The 200 keys come from fixed labels, so the split between signs is the same on each run; the
  // bounds ensure that neither sign is barely covered.
  EXPECT_GT(signs[0], 50);
  EXPECT_GT(signs[1], 50);
}

TEST(CalculateSignature, OneKeyFromManyThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 20;
  for (int round = 0; round < 4; round++) {
    kit::ReplayRandom keys(CaseBytes("threaded key", round, 32));
    ECKeyPair pair = GenerateKeyPair(keys);
    const KeyBytes k = pair.PrivateKey()->Serialize();
    // Every thread's first signature races for the point of a fresh key:
    // the threads start together once all of them exist.
    std::vector<std::vector<Signature>> got(kThreads);
    std::vector<std::thread> threads;
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; t++) {
      // `t` is captured by value because the loop changes it while earlier threads are already
      // running; the rest is shared by reference and outlives the join.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kEach; n++) {
          // t * kEach + n gives each signature its own salt: thread 2, message 3 uses case 43. The
          // checking loop rebuilds the salt from the same number.
          kit::ReplayRandom z(CaseBytes("threaded z", t * kEach + n, 64));
          got[t].push_back(CalculateSignature(*pair.PrivateKey(), kit::Sprintf("message %d/%d", t, n), z));
        }
      });
    }
    // The results may be read only after all threads have been joined, which also keeps the key
    // and the latch alive for as long as they are in use.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach));
      for (int n = 0; n < kEach; n++) {
        std::string z = CaseBytes("threaded z", t * kEach + n, 64);
        std::string m = kit::Sprintf("message %d/%d", t, n);
        EXPECT_EQ(got[t][n], SignWithoutAKeptPoint(k, m, reinterpret_cast<const uint8_t*>(z.data())));
        EXPECT_TRUE(VerifySignature(*pair.PublicKey(), m, got[t][n]));
      }
    }
  }
}

// The checker as it was before public keys kept their y: the key converted
// on every call, straight on libsodium.
bool VerifyConvertingFreshly(const KeyBytes& u, std::string_view m, const Signature& signature) {
  KeyBytes y = MontgomeryToEdwardsY(u);
  Signature sig = signature;
  // The sign must be copied into y before the next line clears it. Left in place, bit 7 would
  // count as part of S and make it far larger than L.
  y[31] = static_cast<uint8_t>(y[31] | (sig[63] & 0x80));
  sig[63] &= 0x7F;
  return crypto_sign_ed25519_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                             y.data()) == 0;
}

TEST(VerifySignature, SpecialKeysGiveTheVerdictsOfAFreshConversion) {
  ASSERT_GE(sodium_init(), 0);
  // A private key whose scalar is L - 1 mod L (L the group order), already
  // clamped: its point is -B, so its public u is the base point's, 9, and
  // its signatures carry the sign bit.
  const KeyBytes minus_b = Arr(Hex("a023cdd083ef5bb82f10d62e59e15a6800000000000000000000000000000050"));
  KeyBytes nine{};
  nine[0] = 9;
  ASSERT_EQ(PublicFromPrivate(minus_b), nine);
  const std::string m = "a message to the special keys";
  const std::string z = CaseBytes("special z", 0, 64);
  const Signature by_minus_b = SignReplaying(DjbECPrivateKey(minus_b), m, z);
  ASSERT_EQ(by_minus_b, SignWithoutAKeptPoint(minus_b, m, reinterpret_cast<const uint8_t*>(z.data())));
  ASSERT_EQ(by_minus_b[63] & 0x80, 0x80);
  kit::ReplayRandom other_keys(CaseBytes("special other key", 0, 32));
  ECKeyPair other = GenerateKeyPair(other_keys);
  // A well-formed signature by an unrelated key, to compare verdicts where the signature itself is
  // sound but belongs to someone else.
  const Signature by_other = SignReplaying(*other.PrivateKey(), m, z);

  auto u_of = [](std::string_view hex) { return Arr(Hex(hex)); };
  auto high = [](KeyBytes u) {
    u[31] |= 0x80;
    return u;
  };
  KeyBytes one{};
  one[0] = 1;
  const KeyBytes p_minus_one = u_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const KeyBytes p = u_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const KeyBytes p_plus_one = u_of("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // 0xED + 9 = 0xF6, so this is p + 9. It is an unreduced form of 9 that still fits below 2^255,
  // and it must lead to the same y as 9.
  const KeyBytes p_plus_nine = u_of("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const KeyBytes top = u_of("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  struct Case {
    const char* name;
    KeyBytes u;
    bool signed_by_minus_b;  // by_minus_b is a valid signature for this u
  };
  // The expected value is true exactly where u, with bit 255 dropped, reduces to 9 mod p. 2^255 -
  // 1 is p + 18, so it reduces to 18 and is false.
  const Case cases[] = {
      {"0", KeyBytes{}, false},
      {"1", one, false},
      {"9", nine, true},
      {"9, bit 255", high(nine), true},
      {"p - 1", p_minus_one, false},
      {"p - 1, bit 255", high(p_minus_one), false},
      {"p", p, false},
      {"p + 1", p_plus_one, false},
      {"p + 9", p_plus_nine, true},
      {"p + 9, bit 255", high(p_plus_nine), true},
      {"2^255 - 1", top, false},
      {"2^256 - 1", high(top), false},
      {"p, bit 255", high(p), false},
  };
  for (const Case& c : cases) {
    // Holds the reference checker to the table first, since its verdicts are the expected values
    // in the loop below.
    EXPECT_EQ(VerifyConvertingFreshly(c.u, m, by_minus_b), c.signed_by_minus_b) << c.name;
    Signature flipped = by_minus_b;
    flipped[63] ^= 0x80;  // the other point of the same y
    // The keys are built anew for each signature, so each of the three is checked once by a key
    // that has no y yet.
    for (const Signature& sig : {by_minus_b, flipped, by_other}) {
      const bool want = VerifyConvertingFreshly(c.u, m, sig);
      // A fresh key (its first check works y out), the same key again (y
      // kept), a copy made before y was worked out and one made after.
      DjbECPublicKey fresh(c.u);
      DjbECPublicKey early(fresh);
      EXPECT_EQ(VerifySignature(fresh, m, sig), want) << c.name;
      EXPECT_EQ(VerifySignature(fresh, m, sig), want) << c.name;
      DjbECPublicKey late(fresh);
      EXPECT_EQ(VerifySignature(early, m, sig), want) << c.name;
      EXPECT_EQ(VerifySignature(late, m, sig), want) << c.name;
      for (const DjbECPublicKey* key : {&fresh, &early, &late}) {
        EXPECT_EQ(key->EdwardsY(), MontgomeryToEdwardsY(c.u)) << c.name;
      }
    }
    EXPECT_FALSE(VerifyConvertingFreshly(c.u, m, flipped)) << c.name;
  }
}

TEST(VerifySignature, AKeptYGivesTheSameVerdicts) {
  for (int i = 0; i < 50; i++) {
    kit::ReplayRandom keys(CaseBytes("verify key", i, 32));
    ECKeyPair pair = GenerateKeyPair(keys);
    // Message lengths run from 0 to 245 bytes in steps of 5.
    std::string m = CaseBytes("verify message", i, static_cast<size_t>(i * 5));
    Signature good = CalculateSignature(*pair.PrivateKey(), m);
    Signature bad = good;
    bad[63] ^= 0x80;  // the other point of the same y
    // Each order of good and bad verdicts, on a fresh key, its copy made
    // before the y is worked out, and one made after.
    DjbECPublicKey fresh(pair.PublicKey()->PublicKey());
    DjbECPublicKey early(fresh);
    // Alternates which verdict comes first, so the y is first worked out during a failing check
    // for even i and during a passing one for odd i. Either way it must serve the later checks.
    if (i % 2 == 0) {
      EXPECT_FALSE(VerifySignature(fresh, m, bad)) << i;
      EXPECT_TRUE(VerifySignature(fresh, m, good)) << i;
    } else {
      EXPECT_TRUE(VerifySignature(fresh, m, good)) << i;
      EXPECT_FALSE(VerifySignature(fresh, m, bad)) << i;
    }
    DjbECPublicKey late(fresh);
    for (const DjbECPublicKey* key : {&fresh, &early, &late}) {
      EXPECT_TRUE(VerifySignature(*key, m, good)) << i;
      EXPECT_FALSE(VerifySignature(*key, m, bad)) << i;
      EXPECT_EQ(key->EdwardsY(), MontgomeryToEdwardsY(pair.PublicKey()->PublicKey()));
    }
  }
}

TEST(VerifySignature, OneKeyFromManyThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 10;
  kit::ReplayRandom keys(CaseBytes("threaded verify key", 0, 32));
  ECKeyPair pair = GenerateKeyPair(keys);
  std::vector<std::string> messages;
  std::vector<Signature> sigs;
  for (int n = 0; n < kEach; n++) {
    messages.push_back(kit::Sprintf("message %d", n));
    sigs.push_back(CalculateSignature(*pair.PrivateKey(), messages.back()));
  }
  for (int round = 0; round < 4; round++) {
    // A fresh key each round: the first checks race for its y (the threads
    // start together once all of them exist).
    DjbECPublicKey key(pair.PublicKey()->PublicKey());
    // One counter per thread: separate int elements can be written at the same time without a
    // lock.
    std::vector<int> good(kThreads, 0), bad(kThreads, 0);
    std::vector<std::thread> threads;
    std::latch start(kThreads);
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kEach; n++) {
          Signature flipped = sigs[n];
          flipped[63] ^= 0x80;
          // Thread t starts at message t and wraps round, so thread 7 goes 7, 8, 9, 0 and so on.
          // Each thread still checks each message once, which is why the expected count is kEach.
          if (VerifySignature(key, messages[(n + t) % kEach], sigs[(n + t) % kEach])) good[t]++;
          if (VerifySignature(key, messages[n], flipped)) bad[t]++;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(good[t], kEach);
      EXPECT_EQ(bad[t], 0);
    }
  }
}

TEST(CalculateSignature, ReplaysFromRecordedRandomness) {
  kit::ReplayRandom keys(std::string(32, 'q'));
  ECKeyPair pair = GenerateKeyPair(keys);
  std::string z(64, 'z');
  kit::ReplayRandom r1(z), r2(z);
  // The salt is the only random input to a signature, so replaying the same 64 bytes for the same
  // key and message must repeat the result.
  EXPECT_EQ(CalculateSignature(*pair.PrivateKey(), "m", r1), CalculateSignature(*pair.PrivateKey(), "m", r2));
  EXPECT_EQ(r1.Remaining(), 0u);
}

TEST(VerifySignature, WrongLengthIsFalse) {
  kit::ReplayRandom keys(std::string(32, 'q'));
  ECKeyPair pair = GenerateKeyPair(keys);
  Signature s = CalculateSignature(*pair.PrivateKey(), "m");
  std::string bytes(reinterpret_cast<char*>(s.data()), 64);
  // The explicit string_view selects the overload that takes bytes, the one that has a length to
  // check.
  EXPECT_TRUE(VerifySignature(*pair.PublicKey(), "m", std::string_view(bytes)));
  EXPECT_FALSE(VerifySignature(*pair.PublicKey(), "m", std::string_view(bytes).substr(0, 63)));
  EXPECT_FALSE(VerifySignature(*pair.PublicKey(), "m", std::string_view()));
}

}  // namespace
}  // namespace signal_protocol::ecc
