#include "signal/kdf/kdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kit/format.h"
#include "signal/ecc/sodium_init.h"

namespace signal_protocol::kdf {

namespace {

EVP_KDF* Hkdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) {
      std::fputs("fatal: HKDF is not available\n", stderr);
      std::abort();
    }
    return k;
  }();
  return kdf;
}

constexpr size_t kHashLen = 32;

}  // namespace

kit::Result<std::string> DeriveSecrets(std::string_view input, std::string_view salt, std::string_view info,
                                       size_t n) {
  if (n > 255 * kHashLen) return kit::Errorf("hkdf: entropy limit reached");
  if (n == 0) return std::string();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(Hkdf()), EVP_KDF_CTX_free);
  if (!ctx) return kit::NewError("hkdf: cannot create context");
  static const uint8_t kZeroSalt[kHashLen] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(input.data()), input.size());
  if (salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(kZeroSalt), kHashLen);
  } else {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(n, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), n, params) != 1) {
    unsigned long code = ERR_get_error();
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return kit::Errorf("hkdf: %s", buf);
  }
  return out;
}

ecc::KeyBytes HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::string data;
  if (parts.size() == 1) {
    data.assign(parts.begin()->data(), parts.begin()->size());
  } else {
    for (std::string_view p : parts) data.append(p);
  }
  ecc::KeyBytes out{};
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &n) == nullptr ||
      n != 32) {
    std::fputs("fatal: HMAC-SHA256 failed\n", stderr);
    std::abort();
  }
  return out;
}

ecc::KeyBytes CalculateSharedSecret(const ecc::KeyBytes& their_public, const ecc::KeyBytes& our_private) {
  ecc::EnsureSodium();
  ecc::KeyBytes out{};
  // libsodium refuses an all-zero result and may leave the output unwritten;
  // the agreement here does not reject it, so the zeroed buffer stands.
  if (crypto_scalarmult(out.data(), our_private.data(), their_public.data()) != 0) out.fill(0);
  return out;
}

}  // namespace signal_protocol::kdf
