/*
 * Carries a Noise handshake's state from the first hash to the encrypted socket. Start seeds the
 * running hash, chaining key and first cipher; each later message extends the hash, and each key
 * mix replaces the chaining key and cipher. Both peers must make the same calls in the same order,
 * since every seal or open is bound to the hash of what came before. Finish turns the last
 * chaining key into two transport ciphers.
 */
#include "chatlane/socket/noisehandshake.h"

#include <sodium.h>

#include <cstdlib>

#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace chatlane::socket {

namespace {

void EnsureSodium() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static runs it once per process.
  static const bool kSodiumReady = sodium_init() >= 0;
  if (!kSodiumReady) std::abort();  // no working crypto library: an invariant, not an error
}

std::string SHA256(std::string_view a, std::string_view b = {}) {
  return std::string(kit::crypto::View(kit::crypto::Sha256({a, b})));
}

// HKDF-SHA256 extract-and-expand with empty info.
kit::Result<std::string> ExtractAndExpand(std::string_view salt, std::string_view ikm, size_t n) {
  // HkdfSha256 takes the key material before the salt, the reverse of this wrapper.
  return kit::crypto::HkdfSha256(ikm, salt, "", n);
}

}  // namespace

// Counter 258 (0x00000102) sets iv[10] to 1 and iv[11] to 2.
std::string generateIV(uint32_t counter) {
  std::string iv(12, '\0');
  iv[8] = static_cast<char>(counter >> 24);
  iv[9] = static_cast<char>(counter >> 16);
  iv[10] = static_cast<char>(counter >> 8);
  iv[11] = static_cast<char>(counter);
  return iv;
}

NoiseHandshake::NoiseHandshake() { EnsureSodium(); }

void NoiseHandshake::Start(std::string_view pattern, std::string_view header) {
  std::string data = pattern.size() == 32 ? std::string(pattern) : SHA256(pattern);
  runningHash_ = data;
  chainingKey_ = data;
  auto c = gcmutil::Prepare(data);
  if (!c.ok()) std::abort();  // a 32-byte key always makes a cipher
  cipher_ = std::move(*c);
  nonceCounter_ = 0;
  // An empty header still hashes once, so the running hash moves on from the chaining key.
  Authenticate(header);
}

void NoiseHandshake::Authenticate(std::string_view data) { runningHash_ = SHA256(runningHash_, data); }

kit::Result<std::string> NoiseHandshake::Encrypt(std::string_view plaintext) {
  if (!cipher_) return kit::NewError("noise handshake not started");
  uint32_t n = nonceCounter_.fetch_add(1);
  // The hash must still be the one from before this message, because the peer opens with that
  // value; ct joins it only afterwards.
  std::string ct = TRY(cipher_->Seal(generateIV(n), plaintext, runningHash_));
  Authenticate(ct);
  return ct;
}

kit::Result<std::string> NoiseHandshake::Decrypt(std::string_view ciphertext) {
  if (!cipher_) return kit::NewError("noise handshake not started");
  uint32_t n = nonceCounter_.fetch_add(1);
  std::string pt = TRY(cipher_->Open(generateIV(n), ciphertext, runningHash_));
  // Hashes the ciphertext, not pt, to match what Encrypt hashed on the other side.
  Authenticate(ciphertext);
  return pt;
}

kit::Error NoiseHandshake::MixSharedSecretIntoKey(std::string_view priv, std::string_view pub) {
  // crypto_scalarmult gets bare pointers and reads fixed lengths, so sizes are checked first.
  if (priv.size() != crypto_scalarmult_SCALARBYTES || pub.size() != crypto_scalarmult_BYTES) {
    return kit::Errorf("failed to do x25519 scalar multiplication: %w", ErrInvalidKeyLength);
  }
  unsigned char secret[crypto_scalarmult_BYTES];
  if (crypto_scalarmult(secret, reinterpret_cast<const unsigned char*>(priv.data()),
                        reinterpret_cast<const unsigned char*>(pub.data())) != 0) {
    return kit::Errorf("failed to do x25519 scalar multiplication: %w", ErrLowOrderPoint);
  }
  kit::Error err = MixIntoKey(std::string_view(reinterpret_cast<char*>(secret), sizeof(secret)));
  // err is held until here so the secret is wiped whether or not the mix worked.
  sodium_memzero(secret, sizeof(secret));
  return err;
}

kit::Error NoiseHandshake::MixIntoKey(std::string_view data) {
  nonceCounter_ = 0;
  auto keys = ExtractAndExpand(chainingKey_, data, 64);
  if (!keys.ok()) return kit::Errorf("failed to extract keys for mixing: %w", keys.error());
  auto c = gcmutil::Prepare(std::string_view(*keys).substr(32));
  if (!c.ok()) return kit::Errorf("failed to create new cipher while mixing keys: %w", c.error());
  chainingKey_ = keys->substr(0, 32);
  cipher_ = std::move(*c);
  return {};
}

kit::Result<std::pair<std::string, std::string>> NoiseHandshake::SplitKeys() const {
  // Leaves the chaining key unchanged, so repeated calls give the same pair.
  auto keys = ExtractAndExpand(chainingKey_, "", 64);
  if (!keys.ok()) return kit::Errorf("failed to extract final keys: %w", keys.error());
  return std::make_pair(keys->substr(0, 32), keys->substr(32));
}

kit::Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(std::shared_ptr<FrameSocket> fs,
                                                                 FrameHandler frame_handler,
                                                                 DisconnectHandler disconnect_handler) {
  auto [write, read] = TRY(SplitKeys());
  auto writeKey = gcmutil::Prepare(write);
  if (!writeKey.ok()) return kit::Errorf("failed to create final write cipher: %w", writeKey.error());
  auto readKey = gcmutil::Prepare(read);
  if (!readKey.ok()) return kit::Errorf("failed to create final read cipher: %w", readKey.error());
  // newNoiseSocket dereferences fs at once, so null must stop here.
  if (!fs) return kit::Errorf("failed to create noise socket: %w", errFrameSocketClosed);
  return NoiseSocket::newNoiseSocket(std::move(fs), std::move(*writeKey), std::move(*readKey), std::move(frame_handler),
                                     std::move(disconnect_handler));
}

}  // namespace chatlane::socket
