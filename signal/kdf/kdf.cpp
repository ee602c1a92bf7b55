#include "signal/kdf/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

#include "kit/crypto/crypto.h"
#include "signal/ecc/sodium_init.h"

namespace signal_protocol::kdf {

kit::Result<std::string> DeriveSecrets(std::string_view input, std::string_view salt, std::string_view info, size_t n) {
  return kit::crypto::HkdfSha256(input, salt, info, n);
}

ecc::KeyBytes HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  return kit::crypto::HmacSha256(key, parts);
}

namespace {

// One HMAC-SHA256 context per thread, the algorithm fetched and the digest
// set once.
class MacContext {
 public:
  MacContext() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx_ == nullptr || EVP_MAC_CTX_set_params(ctx_, params) != 1) std::abort();
  }
  ~MacContext() { EVP_MAC_CTX_free(ctx_); }
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;

  // The MAC of `data`: under `key`, or with a null key under the key the
  // last call set (the library hashes a key's pads once, when it is set).
  void Mac(const std::string_view* key, std::string_view data, ecc::KeyBytes& out) {
    static const unsigned char kNone = 0;
    const unsigned char* k = nullptr;
    size_t n = 0;
    if (key != nullptr) {
      // A null pointer would mean "the last key": an empty key is passed as
      // a pointer of its own.
      k = key->empty() ? &kNone : reinterpret_cast<const unsigned char*>(key->data());
      n = key->size();
    }
    size_t len = 0;
    if (EVP_MAC_init(ctx_, k, n, nullptr) != 1 ||
        EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(ctx_, out.data(), &len, out.size()) != 1 || len != out.size()) {
      std::abort();
    }
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

void HmacSha256Twice(std::string_view key, std::string_view first, std::string_view second, ecc::KeyBytes& first_mac,
                     ecc::KeyBytes& second_mac) {
  thread_local MacContext mac;
  // Every call sets its key first, so nothing of an earlier call's key is
  // used.
  mac.Mac(&key, first, first_mac);
  mac.Mac(nullptr, second, second_mac);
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
