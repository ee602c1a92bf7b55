#include "signal/cipher/cbc.h"

#include <string>

#include "kit/crypto/crypto.h"
#include "kit/format.h"

namespace signal_protocol::cipher {

namespace {

// The errors are made out of line: a message's path runs past them.
[[gnu::cold, gnu::noinline]] kit::Error KeySizeError(size_t n) {
  return kit::Errorf("crypto/aes: invalid key size %d", n);
}
[[gnu::cold, gnu::noinline]] kit::Error IvSizeError(size_t n) {
  return kit::Errorf("IV length must equal block size: %d / %d", n, kBlockSize);
}
[[gnu::cold, gnu::noinline]] kit::Error ShortCiphertextError(size_t n) {
  return kit::Errorf("ciphertext is shorter then block size: %d / %d", n, kBlockSize);
}
[[gnu::cold, gnu::noinline]] kit::Error PartialBlockError(size_t n) {
  return kit::Errorf("ciphertext is not a whole number of blocks: %d bytes", n);
}

kit::Error CheckKey(std::string_view key) {
  if (!kit::crypto::IsAesKeySize(key.size())) return KeySizeError(key.size());
  return {};
}

kit::Error CheckIv(std::string_view iv) {
  if (iv.size() != kBlockSize) return IvSizeError(iv.size());
  return {};
}

// Appends `plaintext` and its padding to `out` (1 to 16 bytes, each holding
// their count) and encrypts them where they lie: one buffer, whatever
// `out` already holds.
kit::Error EncryptAfter(std::string& out, std::string_view iv, std::string_view key, std::string_view plaintext) {
  const size_t start = out.size();
  kit::crypto::AppendPkcs7Padded(out, plaintext);
  char* body = out.data() + start;
  return kit::crypto::AesCbcEncrypt(key, iv, body, out.size() - start, body);
}

// Decrypts and unpads `body`, whole blocks checked by the caller.
kit::Result<std::string> DecryptBlocks(std::string_view iv, std::string_view key, std::string_view body) {
  std::string plain(body.size(), '\0');
  TRY(kit::crypto::AesCbcDecrypt(key, iv, body.data(), body.size(), plain.data()));
  plain.resize(TRY(kit::crypto::UnpaddedLength(plain)));
  return plain;
}

}  // namespace

kit::Result<std::string> EncryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view plaintext, kit::RandomSource& rand) {
  TRY(CheckKey(key));
  if (iv.has_value()) TRY(CheckIv(*iv));
  // Without an IV one is drawn and goes first.
  const std::string drawn = iv.has_value() ? std::string() : rand.Bytes(kBlockSize);
  std::string out = drawn;
  TRY(EncryptAfter(out, iv.has_value() ? *iv : std::string_view(drawn), key, plaintext));
  return out;
}

kit::Result<std::string> EncryptCbc(std::string_view iv, std::string_view key, std::string_view plaintext) {
  // Every message sent comes here: the same checks in the same order, with
  // no IV to draw.
  TRY(CheckKey(key));
  TRY(CheckIv(iv));
  // The padded plaintext in a buffer of its own, encrypted where it lies.
  std::string out = kit::crypto::Pkcs7Padded(plaintext);
  TRY(kit::crypto::AesCbcEncrypt(key, iv, out.data(), out.size(), out.data()));
  return out;
}

kit::Result<std::string> DecryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view ciphertext) {
  if (iv.has_value()) return DecryptCbc(*iv, key, ciphertext);
  TRY(CheckKey(key));
  if (ciphertext.size() < kBlockSize) [[unlikely]] {
    return ShortCiphertextError(ciphertext.size());
  }
  std::string_view body = ciphertext.substr(kBlockSize);
  if (body.empty() || body.size() % kBlockSize != 0) [[unlikely]] {
    return PartialBlockError(body.size());
  }
  return DecryptBlocks(ciphertext.substr(0, kBlockSize), key, body);
}

kit::Result<std::string> DecryptCbc(std::string_view iv, std::string_view key, std::string_view ciphertext) {
  // Every message received comes here: the same checks in the same order,
  // with no IV to take from the ciphertext.
  TRY(CheckKey(key));
  if (ciphertext.size() < kBlockSize) [[unlikely]] {
    return ShortCiphertextError(ciphertext.size());
  }
  TRY(CheckIv(iv));
  if (ciphertext.size() % kBlockSize != 0) [[unlikely]] {
    return PartialBlockError(ciphertext.size());
  }
  return DecryptBlocks(iv, key, ciphertext);
}

}  // namespace signal_protocol::cipher
