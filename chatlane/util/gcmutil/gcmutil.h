// One-shot AES-GCM, and the reusable cipher object behind it.
//
// `Encrypt` and `Decrypt` build a fresh cipher from the key for every call;
// code that encrypts many messages under one key (the encrypted socket) keeps
// an `AESGCM` from `Prepare` instead. Ciphertexts carry the 16-byte tag at
// their end; nonces are 12 bytes. Keys of 16, 24 or 32 bytes select AES-128,
// AES-192 or AES-256.
//
// The free functions are thread-safe. An `AESGCM` keeps per-call state, so one
// object must be used by one thread at a time.
//
// Library target: chatlane_gcmutil (kit::crypto::AesGcm underneath).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kit/crypto/crypto.h"
#include "kit/error.h"
#include "kit/result.h"

namespace chatlane::gcmutil {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Causes of the errors below, testable with kit::Is (the crypto layer's own
// sentinels under the names this package has always used).
inline const kit::Error ErrInvalidKeySize = kit::crypto::ErrInvalidKeySize;
inline const kit::Error ErrInvalidNonceSize = kit::crypto::ErrInvalidNonceSize;
// A ciphertext that fails authentication (wrong key, nonce, data or tag).
inline const kit::Error ErrMessageAuthenticationFailed = kit::crypto::ErrMessageAuthenticationFailed;

class AESGCM {
 public:
  ~AESGCM();
  AESGCM(const AESGCM&) = delete;
  AESGCM& operator=(const AESGCM&) = delete;

  // Ciphertext followed by the tag.
  kit::Result<std::string> Seal(std::string_view nonce, std::string_view plaintext, std::string_view ad);
  // The plaintext, or ErrMessageAuthenticationFailed.
  kit::Result<std::string> Open(std::string_view nonce, std::string_view ciphertext, std::string_view ad);

  // In-place forms: `buf` holds the plaintext (Seal: the tag is appended) or
  // the ciphertext with its tag (Open: on success it is cut to the plaintext;
  // on failure its contents are unspecified). Seal leaves the first `offset`
  // bytes alone and seals the rest, so a caller can keep room for a header.
  kit::Error SealInPlace(std::string_view nonce, std::string& buf, std::string_view ad, size_t offset = 0);
  kit::Error OpenInPlace(std::string_view nonce, std::string& buf, std::string_view ad);
  // Appends the ciphertext of `plaintext` and the tag to `out`, reading the
  // plaintext where it is: no intermediate copy. `plaintext` must not lie
  // inside `out`. On failure `out` keeps its old size.
  kit::Error SealAppend(std::string_view nonce, std::string_view plaintext, std::string& out, std::string_view ad);
  // Like SealAppend at `offset` (at most out.size()): `out` becomes `offset`
  // bytes kept as they are, then the ciphertext and the tag. Bytes it held
  // past `offset` are overwritten, not cleared first, so a buffer kept from
  // an earlier message of at least this size is reused without zero-filling
  // it. `plaintext` must not lie inside `out`. On failure the first
  // `offset` bytes are kept and what follows them is unspecified.
  kit::Error SealAt(std::string_view nonce, std::string_view plaintext, std::string& out, size_t offset,
                    std::string_view ad);

  // Sealing in pieces, for a caller that passes on the start of a ciphertext
  // before the rest is made: SealBegin, then SealPiece for consecutive
  // pieces of the plaintext (each writes exactly as many bytes of
  // ciphertext to `out`, which may be the piece itself), then SealEnd writes
  // the kTagSize-byte tag. The ciphertext and tag equal Seal's of the pieces
  // joined, however the plaintext is cut. Any other seal on this object in
  // between starts over.
  kit::Error SealBegin(std::string_view nonce, std::string_view ad);
  kit::Error SealPiece(std::string_view plaintext, char* out);
  kit::Error SealEnd(char* tag);

 private:
  friend kit::Result<std::unique_ptr<AESGCM>> Prepare(std::string_view key);
  explicit AESGCM(std::unique_ptr<kit::crypto::AesGcm> gcm);
  std::unique_ptr<kit::crypto::AesGcm> gcm_;
};

// A GCM cipher with the standard 12-byte nonce and 16-byte tag. Error:
// "failed to initialize AES cipher: %w" (a key that is not 16, 24 or 32
// bytes).
kit::Result<std::unique_ptr<AESGCM>> Prepare(std::string_view key);

// Prepare, then seal or open once. Prepare's errors and the authentication
// error are returned unchanged.
kit::Result<std::string> Encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                 std::string_view ad);
kit::Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                 std::string_view ad);

}  // namespace chatlane::gcmutil
