// Curve25519 key pairs and pre-keys of the linked device.
//
// `KeyPair` is the device's noise key, identity key and the ephemeral key of
// each Noise handshake; `PreKey` adds a key ID and, for a signed pre-key, the
// identity key's XEdDSA signature over the pre-key's public key in its
// 33-byte Signal form (0x05 and the key).
//
// Library: chatlane_keys (links the Signal engine for X25519 and XEdDSA).
//
// Thread safety: key pairs and pre-keys are immutable values once made and
// may be read from any thread. The functions are safe to call concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kit/random.h"

namespace chatlane::keys {

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The key's 32 bytes as a byte string, as nodes and stored records carry them.
inline std::string KeyBytes(const Key& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); }

struct KeyPair;

struct PreKey;

struct KeyPair {
  Key Pub{};   // the X25519 public key (u-coordinate, little-endian)
  Key Priv{};  // the private scalar, exactly as made or stored

  // XEdDSA signature of this (identity) key pair over 0x05 || pre-key's Pub.
  // Randomised: two signatures over the same key differ.
  Signature Sign(const PreKey& key_to_sign, kit::RandomSource& rand = *kit::SecureRandom()) const;
  // A new pre-key with `keyID`, signed by this key pair.
  PreKey CreateSignedPreKey(uint32_t keyID, kit::RandomSource& rand = *kit::SecureRandom()) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

struct PreKey {
  keys::KeyPair KeyPair;
  uint32_t KeyID = 0;
  std::optional<keys::Signature> Signature;  // absent for one-time pre-keys

  friend bool operator==(const PreKey&, const PreKey&) = default;
};

// A new key pair: 32 bytes from `rand`, clamped as X25519 prescribes. A
// failing secure source aborts the program (kit::SecureRandom's contract).
KeyPair NewKeyPair(kit::RandomSource& rand = *kit::SecureRandom());
// A key pair holding exactly `priv` (not clamped, so a key rebuilt from
// storage keeps its stored bytes) and the matching public key.
KeyPair NewKeyPairFromPrivateKey(const Key& priv);
// A pre-key with a new key pair, `keyID` and no signature.
PreKey NewPreKey(uint32_t keyID, kit::RandomSource& rand = *kit::SecureRandom());

}  // namespace chatlane::keys
