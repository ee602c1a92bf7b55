#include "chatlane/util/gcmutil/gcmutil.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "kit/format.h"

namespace chatlane::gcmutil {

namespace {

kit::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return kit::NewError(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return kit::Errorf("%s: %s", what, buf);
}

const EVP_CIPHER* CipherForKey(size_t n) {
  switch (n) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sets the nonce and feeds the additional data: the start of every seal.
kit::Error StartSeal(EVP_CIPHER_CTX* c, std::string_view nonce, std::string_view ad) {
  int n = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1) return OpenSSLError("gcm: set nonce");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, U(ad), static_cast<int>(ad.size())) != 1) {
    return OpenSSLError("gcm: additional data");
  }
  return {};
}

}  // namespace

struct AESGCM::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

AESGCM::AESGCM(std::unique_ptr<Ctx> enc, std::unique_ptr<Ctx> dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
AESGCM::~AESGCM() = default;

kit::Result<std::unique_ptr<AESGCM>> Prepare(std::string_view key) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  if (cipher == nullptr) {
    return kit::Errorf("failed to initialize AES cipher: %w", kit::Errorf("%w %d", ErrInvalidKeySize, key.size()));
  }
  auto enc = std::make_unique<AESGCM::Ctx>();
  auto dec = std::make_unique<AESGCM::Ctx>();
  if (enc->c == nullptr || dec->c == nullptr || EVP_EncryptInit_ex(enc->c, cipher, nullptr, U(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec->c, cipher, nullptr, U(key), nullptr) != 1) {
    return kit::Errorf("failed to initialize GCM: %w", OpenSSLError("EVP init"));
  }
  return std::unique_ptr<AESGCM>(new AESGCM(std::move(enc), std::move(dec)));
}

kit::Error AESGCM::SealInPlace(std::string_view nonce, std::string& buf, std::string_view ad, size_t offset) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (offset > buf.size()) return kit::NewError("gcm: offset past the buffer");
  if (buf.size() > static_cast<size_t>(INT_MAX) || ad.size() > static_cast<size_t>(INT_MAX)) {
    return kit::NewError("gcm: message too large");
  }
  EVP_CIPHER_CTX* c = enc_->c;
  if (kit::Error err = StartSeal(c, nonce, ad)) return err;
  int n = 0;
  size_t end = buf.size();
  size_t len = end - offset;
  buf.resize(end + kTagSize);
  unsigned char* p = U(buf) + offset;
  if (len > 0 && EVP_EncryptUpdate(c, p, &n, p, static_cast<int>(len)) != 1) {
    return OpenSSLError("gcm: encrypt");
  }
  if (EVP_EncryptFinal_ex(c, U(buf) + end, &n) != 1) return OpenSSLError("gcm: finish");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), U(buf) + end) != 1) {
    return OpenSSLError("gcm: tag");
  }
  return {};
}

kit::Error AESGCM::SealAppend(std::string_view nonce, std::string_view plaintext, std::string& out,
                              std::string_view ad) {
  return SealAt(nonce, plaintext, out, out.size(), ad);
}

kit::Error AESGCM::SealAt(std::string_view nonce, std::string_view plaintext, std::string& out, size_t offset,
                          std::string_view ad) {
  if (offset > out.size()) return kit::NewError("gcm: offset past the end of the buffer");
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (plaintext.size() > static_cast<size_t>(INT_MAX) || ad.size() > static_cast<size_t>(INT_MAX)) {
    return kit::NewError("gcm: message too large");
  }
  EVP_CIPHER_CTX* c = enc_->c;
  if (kit::Error err = StartSeal(c, nonce, ad)) return err;
  int n = 0;
  size_t start = offset;
  // Shrinking keeps the bytes; only growth past the old size fills.
  out.resize(start + plaintext.size() + kTagSize);
  unsigned char* p = U(out) + start;
  unsigned char* tag = p + plaintext.size();
  if ((!plaintext.empty() && EVP_EncryptUpdate(c, p, &n, U(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c, tag, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    out.resize(start);
    return OpenSSLError("gcm: encrypt");
  }
  return {};
}

kit::Error AESGCM::SealBegin(std::string_view nonce, std::string_view ad) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (ad.size() > static_cast<size_t>(INT_MAX)) return kit::NewError("gcm: message too large");
  return StartSeal(enc_->c, nonce, ad);
}

kit::Error AESGCM::SealPiece(std::string_view plaintext, char* out) {
  if (plaintext.empty()) return {};
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) return kit::NewError("gcm: message too large");
  int n = 0;
  if (EVP_EncryptUpdate(enc_->c, reinterpret_cast<unsigned char*>(out), &n, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return OpenSSLError("gcm: encrypt");
  }
  return {};
}

kit::Error AESGCM::SealEnd(char* tag) {
  EVP_CIPHER_CTX* c = enc_->c;
  auto* t = reinterpret_cast<unsigned char*>(tag);
  int n = 0;
  if (EVP_EncryptFinal_ex(c, t, &n) != 1) return OpenSSLError("gcm: finish");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), t) != 1) {
    return OpenSSLError("gcm: tag");
  }
  return {};
}

kit::Error AESGCM::OpenInPlace(std::string_view nonce, std::string& buf, std::string_view ad) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (buf.size() < kTagSize) return ErrMessageAuthenticationFailed;
  if (buf.size() > static_cast<size_t>(INT_MAX) || ad.size() > static_cast<size_t>(INT_MAX)) {
    return kit::NewError("gcm: message too large");
  }
  EVP_CIPHER_CTX* c = dec_->c;
  size_t len = buf.size() - kTagSize;
  int n = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) != 1) return OpenSSLError("gcm: set nonce");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, U(ad), static_cast<int>(ad.size())) != 1) {
    return OpenSSLError("gcm: additional data");
  }
  if (len > 0 && EVP_DecryptUpdate(c, U(buf), &n, U(buf), static_cast<int>(len)) != 1) {
    return OpenSSLError("gcm: decrypt");
  }
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), U(buf) + len) != 1) {
    return OpenSSLError("gcm: tag");
  }
  if (EVP_DecryptFinal_ex(c, U(buf) + len, &n) != 1) {
    ERR_clear_error();
    return ErrMessageAuthenticationFailed;
  }
  buf.resize(len);
  return {};
}

kit::Result<std::string> AESGCM::Seal(std::string_view nonce, std::string_view plaintext, std::string_view ad) {
  std::string buf;
  buf.reserve(plaintext.size() + kTagSize);
  buf.assign(plaintext);
  TRY(SealInPlace(nonce, buf, ad));
  return buf;
}

kit::Result<std::string> AESGCM::Open(std::string_view nonce, std::string_view ciphertext, std::string_view ad) {
  std::string buf(ciphertext);
  TRY(OpenInPlace(nonce, buf, ad));
  return buf;
}

kit::Result<std::string> Encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                 std::string_view ad) {
  auto gcm = TRY(Prepare(key));
  return gcm->Seal(nonce, plaintext, ad);
}

kit::Result<std::string> Decrypt(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                                 std::string_view ad) {
  auto gcm = TRY(Prepare(key));
  return gcm->Open(nonce, ciphertext, ad);
}

}  // namespace chatlane::gcmutil
