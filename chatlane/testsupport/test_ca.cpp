/*
 * Makes a throwaway certificate authority and a localhost server certificate signed by it, and
 * returns them as PEM text with the server's key. The CA is made first because the leaf takes its
 * issuer name, key identifier and signature from it. OpenSSL objects are held in owning pointers,
 * so an early error return frees them.
 */
#include "chatlane/testsupport/test_ca.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace chatlane::testsupport {

namespace {

// One deleter with an overload per type, so every owning pointer here can share it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// some values refer to: "hash" reads the subject's public key, and "keyid:always" the issuer's key
// identifier.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // `X509_add_ext` stores a copy, so the extension is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` means self-signed, and `issuer_key` must then be the same key as `key`. Returns
// null on failure.
Cert NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate ends a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  // For a self-signed certificate this copies its own subject, so the name must already be filled
  // in.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  // The public key must be set by now, because the CA's subject key identifier is a hash of it.
  // The leaf's authority key identifier in turn needs a CA that already has that extension.
  bool ok = ca ? AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                     AddExt(cert.get(), iss, NID_subject_key_identifier, "hash")
               : AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature") &&
                     AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth") &&
                     AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
                     AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, as the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes whichever of the two is not null.
std::string ToPEM(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (cert) PEM_write_bio_X509(bio.get(), cert);
  if (key) PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

kit::Result<TestCA> NewTestCA() {
  Key ca_key = NewKey(), leaf_key = NewKey();
  if (!ca_key || !leaf_key) return kit::NewError("test CA: key generation failed");
  Cert ca = NewCert(ca_key.get(), "Velmo Test CA", 1, nullptr, ca_key.get(), true);
  if (!ca) return kit::NewError("test CA: CA certificate failed");
  Cert leaf = NewCert(leaf_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);
  if (!leaf) return kit::NewError("test CA: server certificate failed");
  // The CA's private key is not returned and is freed here, so no further certificate can be
  // issued under this CA.
  return TestCA{ToPEM(ca.get(), nullptr), ToPEM(leaf.get(), nullptr), ToPEM(nullptr, leaf_key.get())};
}

}  // namespace chatlane::testsupport
