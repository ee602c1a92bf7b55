#include "chatlane/util/hkdfutil/hkdfutil.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace chatlane::hkdfutil {

std::string SHA256(std::string_view key, std::string_view salt, std::string_view info, uint8_t length) {
  std::string out(length, '\0');
  if (length == 0) return out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  // OpenSSL wants a non-null pointer even for empty inputs.
  static const char kEmpty[1] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.empty() ? kEmpty : key.data()),
                                        key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.empty() ? kEmpty : salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.empty() ? kEmpty : info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok =
      ctx != nullptr && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) {
    // HKDF-SHA256 yields up to 8160 bytes; failing here means a broken library.
    std::fputs("fatal: failed to expand key\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace chatlane::hkdfutil
