// AES-CBC with PKCS#7 padding, in the shapes the client needs: app-state
// values and media files are decrypted with it, media uploads encrypted.
//
// Stateless and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kit/random.h"
#include "kit/result.h"

namespace chatlane::cbcutil {

// Decrypts `ciphertext` (taken by value: the buffer is reused for the
// plaintext, so a caller that no longer needs its ciphertext moves it in).
// Only the last decrypted byte is read as the padding length. An `iv` that
// is not 16 bytes is the error "IV length must equal block size (%d != 16)",
// as for Encrypt.
kit::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string ciphertext);

// Encrypts `plaintext` with `iv` (16 bytes). The result has room reserved
// for 10 more bytes, so a media MAC can be appended without copying.
kit::Result<std::string> Encrypt(std::string_view key, std::string_view iv, std::string_view plaintext);
// As Encrypt, in the buffer itself: `buf` holds the plaintext before and the
// ciphertext after. The 10 bytes of room are reserved as well (no copy when
// the buffer already has the capacity).
kit::Error EncryptInPlace(std::string_view key, std::string_view iv, std::string& buf);

// Encrypts with a fresh IV from `random`; the result is the IV followed by
// the ciphertext.
kit::Result<std::string> EncryptWithRandomIV(std::string_view key, std::string_view plaintext,
                                             kit::RandomSource& random = *kit::SecureRandom());

}  // namespace chatlane::cbcutil
