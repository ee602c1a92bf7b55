#include "signal/cipher/cbc.h"

#include <cstring>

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

}  // namespace

namespace {

// One buffer: the drawn IV (when `rand` is given), then the padded
// plaintext, encrypted where it lies.
kit::Result<std::string> Encrypt(std::optional<std::string_view> iv, std::string_view key, std::string_view plaintext,
                                 kit::RandomSource* rand) {
  TRY(CheckKey(key));
  if (iv.has_value()) TRY(CheckIv(*iv));
  std::string out = iv.has_value() ? std::string() : rand->Bytes(kBlockSize);
  const size_t start = out.size();
  // The padding: 1 to 16 bytes, each holding their count. The buffer is
  // made whole in one step, the plaintext copied over its front.
  const size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  out.resize(start + plaintext.size() + pad, static_cast<char>(pad));
  if (!plaintext.empty()) std::memcpy(out.data() + start, plaintext.data(), plaintext.size());
  std::string_view use_iv = iv.has_value() ? *iv : std::string_view(out).substr(0, kBlockSize);
  char* body = out.data() + start;
  TRY(kit::crypto::AesCbcEncrypt(key, use_iv, body, out.size() - start, body));
  return out;
}

}  // namespace

kit::Result<std::string> EncryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view plaintext, kit::RandomSource& rand) {
  return Encrypt(iv, key, plaintext, &rand);
}

kit::Result<std::string> EncryptCbc(std::string_view iv, std::string_view key, std::string_view plaintext) {
  // Every message sent comes here: the same checks in the same order as
  // above, then the padded plaintext in one buffer, encrypted where it lies.
  if (!kit::crypto::IsAesKeySize(key.size())) [[unlikely]]
    return KeySizeError(key.size());
  if (iv.size() != kBlockSize) [[unlikely]]
    return IvSizeError(iv.size());
  const size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  std::string out(plaintext.size() + pad, static_cast<char>(pad));
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  TRY(kit::crypto::AesCbcEncrypt(key, iv, out.data(), out.size(), out.data()));
  return out;
}

kit::Result<std::string> DecryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view ciphertext) {
  TRY(CheckKey(key));
  if (ciphertext.size() < kBlockSize) [[unlikely]] {
    return ShortCiphertextError(ciphertext.size());
  }
  std::string_view use_iv;
  std::string_view body = ciphertext;
  if (iv.has_value()) {
    TRY(CheckIv(*iv));
    use_iv = *iv;
  } else {
    use_iv = ciphertext.substr(0, kBlockSize);
    body = ciphertext.substr(kBlockSize);
  }
  if (body.empty() || body.size() % kBlockSize != 0) [[unlikely]] {
    return PartialBlockError(body.size());
  }
  std::string plain(body.size(), '\0');
  TRY(kit::crypto::AesCbcDecrypt(key, use_iv, body.data(), body.size(), plain.data()));
  plain.resize(TRY(kit::crypto::UnpaddedLength(plain)));
  return plain;
}

}  // namespace signal_protocol::cipher
