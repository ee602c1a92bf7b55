#include "chatlane/appstate/hmac.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace chatlane::appstate {

namespace {

// The library refused a call whose inputs were valid: nothing sensible can
// follow.
void Check(bool ok, const char* what) {
  if (ok) return;
  char buf[256] = "no library error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "fatal: appstate: %s: %s\n", what, buf);
  std::abort();
}

// The HMAC algorithm, fetched once per process and never freed.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Check(m != nullptr, "HMAC");
    return m;
  }();
  return mac;
}

// OpenSSL refuses a null pointer even for zero bytes.
const unsigned char kNothing[1] = {0};
const unsigned char* Bytes(std::string_view s) {
  return s.empty() ? kNothing : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// ---- KeyedHMAC

KeyedHMAC::KeyedHMAC(HashFunc hash, std::string_view key)
    : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())), size_(hash == HashFunc::kSHA512 ? 64 : 32) {
  Check(ctx_ != nullptr, "HMAC context");
  char* digest = const_cast<char*>(hash == HashFunc::kSHA512 ? "SHA512" : "SHA256");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Check(EVP_MAC_init(ctx_, Bytes(key), key.size(), params) == 1, "HMAC set-up");
}

KeyedHMAC::~KeyedHMAC() { EVP_MAC_CTX_free(ctx_); }

void KeyedHMAC::Sum(std::initializer_list<std::string_view> parts, Digest* out) {
  // No key: start again from the one set up.
  Check(EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1, "HMAC init");
  for (std::string_view p : parts) {
    Check(p.empty() || EVP_MAC_update(ctx_, Bytes(p), p.size()) == 1, "HMAC update");
  }
  size_t n = 0;
  Check(EVP_MAC_final(ctx_, out->data(), &n, out->size()) == 1 && n == size_, "HMAC final");
}

std::string KeyedHMAC::SumString(std::initializer_list<std::string_view> parts, size_t n) {
  Digest d;
  Sum(parts, &d);
  return std::string(reinterpret_cast<const char*>(d.data()), std::min(n, size_));
}

// ---- FixedInfoHKDF

FixedInfoHKDF::FixedInfoHKDF(std::string_view info) : info_(info), extract_(HashFunc::kSHA256, "") {
  Check(!info_.empty(), "HKDF without info");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  Check(kdf != nullptr, "HKDF");
  expand_ = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  char digest[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info_.data()), info_.size()),
      OSSL_PARAM_construct_end()};
  Check(expand_ != nullptr && EVP_KDF_CTX_set_params(expand_, params) == 1, "HKDF set-up");
}

FixedInfoHKDF::~FixedInfoHKDF() { EVP_KDF_CTX_free(expand_); }

void FixedInfoHKDF::Derive(std::string_view ikm, uint8_t* out, size_t n) {
  // The extract step: the pseudorandom key is the HMAC of the input under
  // the salt (empty, which HMAC pads exactly as the 32 zero bytes that
  // stand for it).
  KeyedHMAC::Digest prk;
  extract_.Sum({ikm}, &prk);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk.data(), extract_.Size()),
                         OSSL_PARAM_construct_end()};
  Check(n >= 1 && n <= 255 && EVP_KDF_derive(expand_, out, n, params) == 1, "HKDF expand");
  OPENSSL_cleanse(prk.data(), prk.size());
}

}  // namespace chatlane::appstate
