#include "chatlane/util/cbcutil/cbcutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kit/format.h"

namespace chatlane::cbcutil {

namespace {

constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

[[noreturn]] void Fatal(const std::string& msg) {
  std::fprintf(stderr, "fatal: %s\n", msg.c_str());
  std::abort();
}

kit::Result<const EVP_CIPHER*> CipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return kit::Errorf("crypto/aes: invalid key size %d", static_cast<int64_t>(key.size()));
  }
}

// Runs AES-CBC over whole blocks of `in` into `out` (which may be `in`).
kit::Error Crypt(bool encrypt, std::string_view key, std::string_view iv, const unsigned char* in, size_t n,
                 unsigned char* out) {
  if (iv.size() != kBlock) Fatal(kit::Sprintf("IV length must equal block size (%d != 16)", iv.size()));
  const EVP_CIPHER* cipher = TRY(CipherFor(key));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c ||
      EVP_CipherInit_ex(c.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_CipherUpdate(c.get(), out, &len, in, static_cast<int>(n)) != 1) {
    return kit::NewError("aes-cbc failed");
  }
  return {};
}

std::string Pad(std::string_view plaintext, size_t reserve) {
  size_t pad = kBlock - plaintext.size() % kBlock;
  std::string padded;
  padded.reserve(plaintext.size() + pad + reserve);
  padded.append(plaintext);
  padded.append(pad, static_cast<char>(pad));
  if (padded.size() % kBlock != 0) {
    Fatal(kit::Sprintf("plaintext is not the correct size: %d %% %d != 0", padded.size(), kBlock));
  }
  return padded;
}

}  // namespace

kit::Result<std::string> Decrypt(std::string_view key, std::string_view iv, std::string ciphertext) {
  TRY(CipherFor(key));
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return kit::Errorf("ciphertext isn't a multiple of block size: %d / %d", ciphertext.size(), kBlock);
  }
  auto* buf = reinterpret_cast<unsigned char*>(ciphertext.data());
  TRY(Crypt(false, key, iv, buf, ciphertext.size(), buf));
  size_t p = static_cast<unsigned char>(ciphertext.back());
  if (p > ciphertext.size()) {
    return kit::Errorf("padding is greater then the length: %d / %d", p, ciphertext.size());
  }
  ciphertext.resize(ciphertext.size() - p);
  return ciphertext;
}

kit::Result<std::string> Encrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  TRY(CipherFor(key));
  std::string out = Pad(plaintext, 10);
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  TRY(Crypt(true, key, iv, buf, out.size(), buf));
  return out;
}

kit::Result<std::string> EncryptWithRandomIV(std::string_view key, std::string_view plaintext,
                                             kit::RandomSource& random) {
  TRY(CipherFor(key));
  std::string iv = random.Bytes(kBlock);
  std::string out = iv + Pad(plaintext, 0);
  auto* buf = reinterpret_cast<unsigned char*>(out.data()) + kBlock;
  TRY(Crypt(true, key, iv, buf, out.size() - kBlock, buf));
  return out;
}

}  // namespace chatlane::cbcutil
