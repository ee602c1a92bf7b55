#include "signal/cipher/cbc.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kit/format.h"

namespace signal_protocol::cipher {

namespace {

const EVP_CIPHER* Fetched(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (c == nullptr) {
    std::fprintf(stderr, "fatal: %s is not available\n", name);
    std::abort();
  }
  return c;
}

kit::Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  static const EVP_CIPHER* aes128 = Fetched("AES-128-CBC");
  static const EVP_CIPHER* aes192 = Fetched("AES-192-CBC");
  static const EVP_CIPHER* aes256 = Fetched("AES-256-CBC");
  switch (key.size()) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return kit::Errorf("crypto/aes: invalid key size %d", key.size());
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs CBC without padding over whole blocks.
kit::Result<std::string> Run(const EVP_CIPHER* c, bool encrypt, std::string_view key, std::string_view iv,
                             std::string_view in) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return kit::NewError("aes: cannot create cipher context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return kit::NewError("aes: cannot initialise cipher");
  }
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return kit::NewError("aes: cipher update failed");
  }
  int m = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    return kit::NewError("aes: cipher final failed");
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

kit::Result<std::string> EncryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view plaintext, kit::RandomSource& rand) {
  size_t pad = kBlockSize - plaintext.size() % kBlockSize;
  std::string padded;
  padded.reserve(plaintext.size() + pad);
  padded.append(plaintext);
  padded.append(pad, static_cast<char>(pad));
  if (padded.size() % kBlockSize != 0) {
    return kit::Errorf("plaintext is not a multiple of the block size: %d / %d", padded.size(), kBlockSize);
  }
  const EVP_CIPHER* c = TRY(CipherFor(key));
  if (iv.has_value()) {
    if (iv->size() != kBlockSize)
      return kit::Errorf("IV length must equal block size: %d / %d", iv->size(), kBlockSize);
    return Run(c, true, key, *iv, padded);
  }
  std::string fresh = rand.Bytes(kBlockSize);
  std::string body = TRY(Run(c, true, key, fresh, padded));
  return fresh + body;
}

kit::Result<std::string> DecryptCbc(std::optional<std::string_view> iv, std::string_view key,
                                    std::string_view ciphertext) {
  const EVP_CIPHER* c = TRY(CipherFor(key));
  if (ciphertext.size() < kBlockSize) {
    return kit::Errorf("ciphertext is shorter then block size: %d / %d", ciphertext.size(), kBlockSize);
  }
  std::string_view use_iv;
  std::string_view body = ciphertext;
  if (iv.has_value()) {
    if (iv->size() != kBlockSize)
      return kit::Errorf("IV length must equal block size: %d / %d", iv->size(), kBlockSize);
    use_iv = *iv;
  } else {
    use_iv = ciphertext.substr(0, kBlockSize);
    body = ciphertext.substr(kBlockSize);
  }
  if (body.empty() || body.size() % kBlockSize != 0) {
    return kit::Errorf("ciphertext is not a whole number of blocks: %d bytes", body.size());
  }
  std::string plain = TRY(Run(c, false, key, use_iv, body));
  size_t n = static_cast<uint8_t>(plain.back());
  if (n > plain.size()) return kit::Errorf("padding is greater then the length: %d / %d", n, plain.size());
  plain.resize(plain.size() - n);
  return plain;
}

}  // namespace signal_protocol::cipher
