#include "signal/ecc/signature.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kit/crypto/crypto.h"
#include "signal/ecc/sodium_init.h"

namespace signal_protocol::ecc {

namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// SHA-512 of the concatenation of `parts`.
void Sha512Of(std::initializer_list<std::string_view> parts, uint8_t out[64]) {
  kit::crypto::Sha512Digest d = kit::crypto::Sha512(parts);
  std::copy(d.begin(), d.end(), out);
}

std::string_view View(const uint8_t* p, size_t n) { return std::string_view(reinterpret_cast<const char*>(p), n); }

// The prefix that separates the nonce hash from a plain SHA-512 use.
constexpr std::array<uint8_t, 32> kNoncePrefix = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

Signature CalculateSignature(const ECPrivateKeyable& key, std::string_view message, kit::RandomSource& rand) {
  EnsureSodium();
  KeyBytes k = key.Serialize();

  uint8_t z[64];
  rand.Fill(z);

  // a = clamp(k) mod L; A = a·B, which the key works out once and keeps.
  uint8_t a[32];
  ReducedScalar(k, a);
  const KeyBytes& a_enc = key.EdwardsPublicPoint();

  // r = SHA-512(prefix || k || M || Z) mod L; R = r·B.
  uint8_t digest[64];
  Sha512Of({View(kNoncePrefix.data(), 32), View(k.data(), 32), message, View(z, 64)}, digest);
  uint8_t r[32];
  crypto_core_ed25519_scalar_reduce(r, digest);
  uint8_t r_enc[32];
  (void)crypto_scalarmult_ed25519_base_noclamp(r_enc, r);

  // h = SHA-512(R || A || M) mod L; s = h·a + r mod L.
  Sha512Of({View(r_enc, 32), View(a_enc.data(), 32), message}, digest);
  uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, digest);
  uint8_t s[32];
  crypto_core_ed25519_scalar_mul(s, h, a);
  crypto_core_ed25519_scalar_add(s, s, r);

  Signature sig;
  std::copy_n(r_enc, 32, sig.begin());
  std::copy_n(s, 32, sig.begin() + 32);
  // s < 2^253, so bit 7 of the last byte is free to carry A's sign.
  sig[63] = static_cast<uint8_t>((sig[63] & 0x7F) | (a_enc[31] & 0x80));

  sodium_memzero(k.data(), k.size());
  sodium_memzero(a, sizeof a);
  sodium_memzero(r, sizeof r);
  sodium_memzero(digest, sizeof digest);
  return sig;
}

KeyBytes MontgomeryToEdwardsY(const KeyBytes& u_bytes) {
  // The key is public, so OpenSSL's variable-time big numbers are fine here.
  // Numbers are little-endian on the wire; BN_lebin2bn reads them as such.
  KeyBytes masked = u_bytes;
  masked[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr p(BN_new()), u(BN_lebin2bn(masked.data(), 32, nullptr)), num(BN_new()), den(BN_new()), y(BN_new());
  if (!ctx || !p || !u || !num || !den || !y) Fatal("out of memory");
  // p = 2^255 - 19
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) Fatal("big number failure");
  if (BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) != 1) Fatal("big number failure");
  if (BN_mod_sub(num.get(), u.get(), BN_value_one(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(den.get(), u.get(), BN_value_one(), p.get(), ctx.get()) != 1) {
    Fatal("big number failure");
  }
  KeyBytes out{};
  if (BN_is_zero(den.get())) {
    // u = -1: the inverse of 0 is taken as 0, so y = 0.
    return out;
  }
  if (BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr) Fatal("big number failure");
  if (BN_mod_mul(y.get(), num.get(), den.get(), p.get(), ctx.get()) != 1) Fatal("big number failure");
  if (BN_bn2lebinpad(y.get(), out.data(), 32) != 32) Fatal("big number failure");
  return out;
}

// libsodium's check is RFC 8032's with two refusals more: a public key or an
// R of small order never verifies. Honest keys and signatures are never of
// that form; refusing them keeps a degenerate key from verifying any message.
bool VerifySignature(const ECPublicKeyable& key, std::string_view message, const Signature& signature) {
  EnsureSodium();
  KeyBytes a_enc = key.EdwardsY();
  Signature sig = signature;
  a_enc[31] = static_cast<uint8_t>(a_enc[31] | (sig[63] & 0x80));
  sig[63] &= 0x7F;
  return crypto_sign_ed25519_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), a_enc.data()) == 0;
}

bool VerifySignature(const ECPublicKeyable& key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  Signature sig;
  std::copy(signature.begin(), signature.end(), sig.begin());
  return VerifySignature(key, message, sig);
}

}  // namespace signal_protocol::ecc
