#include "signal/kdf/kdf.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

constexpr size_t kHashLen = 32;

// Fetching an algorithm by name costs more than a whole HMAC of a few bytes,
// so each thread keeps contexts whose digest is set once; each call then
// only sets keys and data.
struct KdfCtx {
  EVP_KDF_CTX* ctx = nullptr;
  KdfCtx() {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) Fatal("HKDF is not available");
    ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_KDF_CTX_set_params(ctx, params) != 1) Fatal("HKDF set-up failed");
  }
  ~KdfCtx() { EVP_KDF_CTX_free(ctx); }
};

struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  MacCtx() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) Fatal("HMAC is not available");
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) Fatal("HMAC set-up failed");
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

kit::Result<std::string> DeriveSecrets(std::string_view input, std::string_view salt, std::string_view info, size_t n) {
  if (n > 255 * kHashLen) return kit::Errorf("hkdf: entropy limit reached");
  if (n == 0) return std::string();
  thread_local KdfCtx kdf;
  static const uint8_t kZeroSalt[kHashLen] = {0};
  static const uint8_t kEmpty = 0;
  auto octets = [](const char* name, const void* p, size_t len) {
    // OpenSSL refuses a null pointer even for zero bytes.
    return OSSL_PARAM_construct_octet_string(name, const_cast<void*>(len == 0 ? &kEmpty : p), len);
  };
  OSSL_PARAM params[4];
  params[0] = octets(OSSL_KDF_PARAM_KEY, input.data(), input.size());
  params[1] = salt.empty() ? octets(OSSL_KDF_PARAM_SALT, kZeroSalt, kHashLen)
                           : octets(OSSL_KDF_PARAM_SALT, salt.data(), salt.size());
  params[2] = octets(OSSL_KDF_PARAM_INFO, info.data(), info.size());
  params[3] = OSSL_PARAM_construct_end();
  // A reused context mishandles an empty info after a non-empty one (a
  // crash in OpenSSL 3.0), so an empty info gets a context of its own.
  std::unique_ptr<KdfCtx> fresh;
  EVP_KDF_CTX* ctx = kdf.ctx;
  if (info.empty()) {
    fresh = std::make_unique<KdfCtx>();
    ctx = fresh->ctx;
  }
  std::string out(n, '\0');
  if (EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), n, params) != 1) {
    return kit::Errorf("hkdf: %s", OpenSslError());
  }
  return out;
}

ecc::KeyBytes HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  thread_local MacCtx mac;
  static const uint8_t kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(mac.ctx, k, key.size(), nullptr) != 1) Fatal("HMAC-SHA256 init failed");
  for (std::string_view p : parts) {
    if (!p.empty() && EVP_MAC_update(mac.ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1) {
      Fatal("HMAC-SHA256 update failed");
    }
  }
  ecc::KeyBytes out{};
  size_t n = 0;
  if (EVP_MAC_final(mac.ctx, out.data(), &n, out.size()) != 1 || n != 32) Fatal("HMAC-SHA256 final failed");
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
