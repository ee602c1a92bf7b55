// NoiseHandshake: the symmetric state of one Noise XX handshake
// ("Noise_XX_25519_AESGCM_SHA256"; format in noise_format.md).
//
// The connecting task creates one per connection attempt, drives it through
// the handshake messages (Start, Authenticate, MixSharedSecretIntoKey,
// Encrypt, Decrypt) and ends it with Finish, which derives the transport
// keys and returns the encrypted socket. The loopback test server plays the
// responder with the same operations and `SplitKeys`.
//
// Primitives: SHA-256, HKDF-SHA256 and AES-256-GCM from kit/crypto (OpenSSL
// underneath), X25519 from libsodium.
//
// Thread-safety: one task at a time (the nonce counter is atomic all the
// same). Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "chatlane/socket/framesocket.h"
#include "chatlane/socket/noisesocket.h"
#include "chatlane/util/gcmutil/gcmutil.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::socket {

// "Noise_XX_25519_AESGCM_SHA256" and four zero bytes: 32 bytes, taken as
// the initial hash unhashed.
inline constexpr std::string_view NoisePatternName{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The cause of the X25519 error: the peer's key gave an all-zero secret.
inline const kit::Error ErrLowOrderPoint = kit::NewError("bad input point: low order point");
inline const kit::Error ErrInvalidKeyLength = kit::NewError("x25519 keys must be 32 bytes");

// The 12-byte nonce of a counter: 8 zero bytes, the counter big-endian.
std::string generateIV(uint32_t counter);

class NoiseHandshake {
 public:
  NoiseHandshake();  // NewNoiseHandshake: every field empty
  NoiseHandshake(const NoiseHandshake&) = delete;
  NoiseHandshake& operator=(const NoiseHandshake&) = delete;

  // A 32-byte pattern is the initial hash and chaining key as it stands; any
  // other is hashed first. Then the header (the prologue) is authenticated.
  void Start(std::string_view pattern, std::string_view header);
  // runningHash = SHA-256(runningHash || data).
  void Authenticate(std::string_view data);
  // AES-GCM under the current key, the running hash as additional data; the
  // ciphertext is then authenticated.
  kit::Result<std::string> Encrypt(std::string_view plaintext);
  // As Encrypt, reversed. A failure uses up the counter value but leaves
  // the running hash unchanged.
  kit::Result<std::string> Decrypt(std::string_view ciphertext);
  // X25519 of the two 32-byte keys, mixed into the chaining key. Error:
  // "failed to do x25519 scalar multiplication: %w" (an all-zero secret).
  kit::Error MixSharedSecretIntoKey(std::string_view priv, std::string_view pub);
  // HKDF-SHA256(salt = chaining key, ikm = data) -> new chaining key and
  // cipher key; the counter restarts at 0.
  kit::Error MixIntoKey(std::string_view data);

  // The transport keys: first the initiator's sending key, then the
  // responder's sending key.
  kit::Result<std::pair<std::string, std::string>> SplitKeys() const;

  // Derives the transport keys and starts the encrypted socket over `fs`:
  // the client sends with the first key and receives with the second.
  kit::Result<std::shared_ptr<NoiseSocket>> Finish(std::shared_ptr<FrameSocket> fs, FrameHandler frame_handler,
                                                   DisconnectHandler disconnect_handler);

  // The handshake hash so far.
  const std::string& RunningHash() const { return runningHash_; }

 private:
  std::string runningHash_;
  std::string chainingKey_;
  std::unique_ptr<gcmutil::AESGCM> cipher_;
  std::atomic<uint32_t> nonceCounter_{0};
};

}  // namespace chatlane::socket
