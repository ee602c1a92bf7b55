/*
 * Checks sizes first, then runs AES-CBC in place on a single string, so plaintext and ciphertext
 * share one buffer. The encrypting functions differ in how they fill that buffer and meet in
 * PadAndEncrypt; Decrypt goes the other way and cuts the padding off at the end. Size mistakes
 * come back as errors before the cipher runs.
 */
#include "chatlane/util/cbcutil/cbcutil.h"

#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace chatlane::cbcutil {

namespace {

constexpr size_t kBlock = kit::crypto::kAesBlockSize;

kit::Error CheckKey(std::string_view key) {
  if (!kit::crypto::IsAesKeySize(key.size())) {
    return kit::Errorf("crypto/aes: invalid key size %d", static_cast<int64_t>(key.size()));
  }
  return {};
}

kit::Error CheckIV(std::string_view iv) {
  if (iv.size() != kBlock) return kit::Errorf("IV length must equal block size (%d != 16)", iv.size());
  return {};
}

// Pads buf[from..] and encrypts it where it lies.
kit::Error PadAndEncrypt(std::string_view key, std::string_view iv, std::string& buf, size_t from) {
  // Padding may move the buffer, so the pointer is taken only afterwards. A full block is added
  // when the length already fits: 16 bytes become 32.
  kit::crypto::PadPkcs7(buf, from);
  char* p = buf.data() + from;
  return kit::crypto::AesCbcEncrypt(key, iv, p, buf.size() - from, p);
}

}  // namespace

kit::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string ciphertext) {
  TRY(CheckKey(key));
  // Padded data has at least one block, so empty input is refused too. This check precedes the IV
  // check and wins when both sizes are wrong.
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return kit::Errorf("ciphertext isn't a multiple of block size: %d / %d", ciphertext.size(), kBlock);
  }
  TRY(CheckIV(iv));
  char* buf = ciphertext.data();
  TRY(kit::crypto::AesCbcDecrypt(key, iv, buf, ciphertext.size(), buf));
  // Fails if the last byte claims more padding than there are bytes, such as 32 in a 16-byte
  // block.
  ciphertext.resize(TRY(kit::crypto::UnpaddedLength(ciphertext)));
  return ciphertext;
}

kit::Result<std::string> Encrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  TRY(CheckKey(key));
  TRY(CheckIV(iv));
  std::string out;
  // Padding adds at most kBlock bytes; the other 10 are the room promised for a MAC.
  out.reserve(plaintext.size() + kBlock + 10);
  out.append(plaintext);
  TRY(PadAndEncrypt(key, iv, out, 0));
  return out;
}

kit::Error EncryptInPlace(std::string_view key, std::string_view iv, std::string& buf) {
  TRY(CheckKey(key));
  TRY(CheckIV(iv));
  buf.reserve(buf.size() + kBlock + 10);
  return PadAndEncrypt(key, iv, buf, 0);
}

kit::Result<std::string> EncryptWithRandomIV(std::string_view key, std::string_view plaintext,
                                             kit::RandomSource& random) {
  TRY(CheckKey(key));
  std::string out = random.Bytes(kBlock);
  out.reserve(kBlock + plaintext.size() + kBlock);
  out.append(plaintext);
  // A copy, not a view: padding changes `out` while the IV is still needed. For "hello" the result
  // is 16 + 16 = 32 bytes.
  const std::string iv = out.substr(0, kBlock);
  TRY(PadAndEncrypt(key, iv, out, kBlock));
  return out;
}

}  // namespace chatlane::cbcutil
