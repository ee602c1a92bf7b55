// XEdDSA-style signatures made with a Curve25519 private key and checked with
// a Curve25519 public key.
//
// The signer never negates its scalar: it signs as Ed25519 with the Edwards
// form of its key and carries the public point's sign in bit 7 of the
// signature's last byte. The verifier moves that bit back into the Edwards
// key it derives from the Montgomery u-coordinate, so it accepts both these
// signatures and those of the published XEdDSA scheme (whose sign bit is 0).
//
// Safe to call from any thread. Signing uses the Edwards public point the
// private key keeps (ECPrivateKeyable::EdwardsPublicPoint), so only a key's
// first signature multiplies the base point twice; checking uses the
// y-coordinate the public key keeps (ECPublicKeyable::EdwardsY). The
// signatures and the verdicts are the same either way.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kit/random.h"
#include "signal/ecc/keys.h"

namespace signal_protocol::ecc {

using Signature = std::array<uint8_t, 64>;

// Signs `message` with `key`, drawing the 64-byte nonce salt Z from `rand`.
Signature CalculateSignature(const ECPrivateKeyable& key, std::string_view message,
                             kit::RandomSource& rand = *kit::SecureRandom());

// True when `signature` is valid for `message` under `key`. Any invalidity,
// including a key that maps to no Edwards point, is false.
bool VerifySignature(const ECPublicKeyable& key, std::string_view message, const Signature& signature);
// The same for a signature given as bytes; anything but 64 bytes is false.
bool VerifySignature(const ECPublicKeyable& key, std::string_view message, std::string_view signature);

// The Edwards y-coordinate, as 32 little-endian bytes with the sign bit 0,
// of the Montgomery u-coordinate `u` (bit 255 ignored):
// y = (u - 1) / (u + 1) mod 2^255 - 19, where 1/0 is taken as 0.
KeyBytes MontgomeryToEdwardsY(const KeyBytes& u);

}  // namespace signal_protocol::ecc
