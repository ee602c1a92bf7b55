#include "kit/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "kit/format.h"

namespace kit::crypto {

namespace {

// The library refused a call whose inputs we had checked: nothing sensible
// can follow.
[[noreturn]] void Broken(const char* what) {
  char buf[256] = "no library error";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "fatal: kit/crypto: %s: %s\n", what, buf);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

const unsigned char* U(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(std::string_view s) { return U(s.data()); }

// OpenSSL refuses a null pointer even for zero bytes.
const unsigned char kNothing[1] = {0};
const unsigned char* NonNull(std::string_view s) { return s.empty() ? kNothing : U(s); }
OSSL_PARAM Octets(const char* name, std::string_view s) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(NonNull(s)), s.size());
}

// ---- algorithms, fetched once per process and never freed ----

const EVP_MD* Md(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Check(md != nullptr, name);
  return md;
}
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = Md("SHA256");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = Md("SHA512");
  return md;
}

const EVP_CIPHER* Cipher(const char* name) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  Check(c != nullptr, name);
  return c;
}

// The cipher for a key of `n` bytes, or null for a size AES does not have.
const EVP_CIPHER* CbcFor(size_t n) {
  static const std::array<const EVP_CIPHER*, 3> kAes = {Cipher("AES-128-CBC"), Cipher("AES-192-CBC"),
                                                        Cipher("AES-256-CBC")};
  return n == 16 ? kAes[0] : n == 24 ? kAes[1] : n == 32 ? kAes[2] : nullptr;
}
const EVP_CIPHER* CtrFor(size_t n) {
  static const EVP_CIPHER* aes128 = Cipher("AES-128-CTR");
  static const EVP_CIPHER* aes192 = Cipher("AES-192-CTR");
  static const EVP_CIPHER* aes256 = Cipher("AES-256-CTR");
  return n == 16 ? aes128 : n == 24 ? aes192 : n == 32 ? aes256 : nullptr;
}
const EVP_CIPHER* GcmFor(size_t n) {
  static const EVP_CIPHER* aes128 = Cipher("AES-128-GCM");
  static const EVP_CIPHER* aes192 = Cipher("AES-192-GCM");
  static const EVP_CIPHER* aes256 = Cipher("AES-256-GCM");
  return n == 16 ? aes128 : n == 24 ? aes192 : n == 32 ? aes256 : nullptr;
}

[[gnu::cold, gnu::noinline]] Error KeySizeError(size_t n) { return Errorf("%w %d", ErrInvalidKeySize, n); }

// ---- per-thread contexts ----

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() { Check(ctx != nullptr, "digest context"); }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// An HMAC context whose digest (SHA256 unless told otherwise) is set once;
// each use sets the key.
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  explicit MacCtx(const char* digest_name = "SHA256") {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    Check(mac != nullptr, "HMAC");
    ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char* digest = const_cast<char*>(digest_name);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    Check(ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) == 1, "HMAC set-up");
  }
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

// The HKDF algorithm, fetched once.
EVP_KDF* HkdfKdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    Check(k != nullptr, "HKDF");
    return k;
  }();
  return kdf;
}

// An HKDF-SHA256 context in expand-only mode; given an info, it keeps that
// info (each derivation then passes only its key). `info` is kept for the
// look-up only: the library holds its own copy, taken when it is set.
struct ExpandCtx {
  EVP_KDF_CTX* ctx = nullptr;
  std::string info;
  explicit ExpandCtx(std::string_view kept_info = {}) : info(kept_info) {
    ctx = EVP_KDF_CTX_new(HkdfKdf());
    char digest[] = "SHA256";
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), OSSL_PARAM_construct_end(),
                           OSSL_PARAM_construct_end()};
    if (!info.empty()) params[2] = Octets(OSSL_KDF_PARAM_INFO, info);
    Check(ctx != nullptr && EVP_KDF_CTX_set_params(ctx, params) == 1, "HKDF set-up");
  }
  // Keeps `other_info` (not empty) instead of the info it had.
  void Keep(std::string_view other_info) {
    info.assign(other_info);
    OSSL_PARAM params[] = {Octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
    Check(EVP_KDF_CTX_set_params(ctx, params) == 1, "HKDF set-up");
  }
  ~ExpandCtx() { EVP_KDF_CTX_free(ctx); }
  ExpandCtx(const ExpandCtx&) = delete;
  ExpandCtx& operator=(const ExpandCtx&) = delete;
};

// The expansion's context for `info`, and whether the call must pass the
// info itself. The library reads an info given with a derivation afresh
// on every call (a look-up of each parameter by name, the bytes copied), a
// fifth of an 80-byte expansion; a caller derives under a few fixed infos,
// so each thread keeps a context per info it met, up to kKeptInfos infos
// of at most kKeptInfoSize bytes each, given its info once. On a miss the
// context hit least recently is given the new info (one setting of the
// info, what passing it with the call costs anyway), so infos met once
// (built from a message ID, say) do not hold the places of the fixed ones
// for the thread's life. Longer infos pass theirs on a context of their
// own, and an empty info uses one that has never been given any (an empty
// info after a non-empty one is mishandled by some 3.0 releases).
//
// Each kept context also holds, inside the library, the key of the last
// derivation under its info until the next one under it or the thread's
// end (our own copy is cleansed): up to kKeptInfos + 2 such keys a thread.
constexpr size_t kKeptInfos = 8;
constexpr size_t kKeptInfoSize = 64;
thread_local uint64_t info_misses = 0;

// A thread's expansion contexts.
struct ExpandCtxs {
  std::array<std::unique_ptr<ExpandCtx>, kKeptInfos> kept;
  std::array<uint64_t, kKeptInfos> last_hit{};
  uint64_t calls = 0;
  std::unique_ptr<ExpandCtx> without_info;
  std::unique_ptr<ExpandCtx> with_info;
};
thread_local ExpandCtxs expand_ctxs;

// Everything but a hit on a kept context: out of the derivation's way.
[[gnu::cold, gnu::noinline]] std::pair<EVP_KDF_CTX*, bool> ExpandCtxMiss(ExpandCtxs& t, std::string_view info) {
  if (info.empty()) {
    if (t.without_info == nullptr) t.without_info = std::make_unique<ExpandCtx>();
    return {t.without_info->ctx, false};
  }
  info_misses++;
  if (info.size() > kKeptInfoSize) {
    if (t.with_info == nullptr) t.with_info = std::make_unique<ExpandCtx>();
    return {t.with_info->ctx, true};
  }
  size_t oldest = 0;
  for (size_t i = 0; i < kKeptInfos; i++) {
    if (t.kept[i] == nullptr) {
      t.kept[i] = std::make_unique<ExpandCtx>(info);
      t.last_hit[i] = t.calls;
      return {t.kept[i]->ctx, false};
    }
    if (t.last_hit[i] < t.last_hit[oldest]) oldest = i;
  }
  t.kept[oldest]->Keep(info);
  t.last_hit[oldest] = t.calls;
  return {t.kept[oldest]->ctx, false};
}

std::pair<EVP_KDF_CTX*, bool> ExpandCtxFor(std::string_view info) {
  ExpandCtxs& t = expand_ctxs;
  if (info.empty()) {
    if (t.without_info != nullptr) return {t.without_info->ctx, false};
  } else if (info.size() <= kKeptInfoSize) {
    t.calls++;
    // The kept contexts fill from the front.
    for (size_t i = 0; i < kKeptInfos && t.kept[i] != nullptr; i++) {
      if (t.kept[i]->info == info) {
        t.last_hit[i] = t.calls;
        return {t.kept[i]->ctx, false};
      }
    }
  }
  return ExpandCtxMiss(t, info);
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() { Check(ctx != nullptr, "cipher context"); }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

MacCtx& ThreadMac() {
  thread_local MacCtx mac;
  return mac;
}

MacCtx& ThreadMac512() {
  thread_local MacCtx mac("SHA512");
  return mac;
}

template <size_t N, class Parts>
std::array<uint8_t, N> Hmac(EVP_MAC_CTX* c, std::string_view key, const Parts& parts) {
  // A null key would mean "the previous key": always pass a pointer.
  Check(EVP_MAC_init(c, NonNull(key), key.size(), nullptr) == 1, "HMAC init");
  for (std::string_view p : parts) {
    Check(p.empty() || EVP_MAC_update(c, U(p), p.size()) == 1, "HMAC update");
  }
  std::array<uint8_t, N> out{};
  size_t n = 0;
  Check(EVP_MAC_final(c, out.data(), &n, out.size()) == 1 && n == N, "HMAC final");
  return out;
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  thread_local MdCtx c;
  Check(EVP_DigestInit_ex(c.ctx, md, nullptr) == 1, "digest init");
  for (std::string_view p : parts) {
    Check(p.empty() || EVP_DigestUpdate(c.ctx, p.data(), p.size()) == 1, "digest update");
  }
  std::array<uint8_t, N> out{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(c.ctx, out.data(), &n) == 1 && n == N, "digest final");
  return out;
}

// Feeds `n` bytes through EVP's int-sized updates. `out` null: additional
// data of an AEAD.
template <class Update>
void Feed(EVP_CIPHER_CTX* c, Update update, const char* in, size_t n, char* out, const char* what) {
  while (n > 0) {
    int step = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    int done = 0;
    Check(update(c, out == nullptr ? nullptr : U(out), &done, U(in), step) == 1, what);
    in += step;
    if (out != nullptr) out += step;
    n -= static_cast<size_t>(step);
  }
}

// A context per direction and key size whose cipher is set once: naming
// the cipher on every call would rebuild the provider's state each time.
// They are only ever run through EVP_Cipher over whole blocks, which
// encrypts or decrypts exactly the blocks it is given (no padding added,
// none taken off, nothing held back), so the library's padding setting
// stays as it comes: switching it off would make every later key set-up
// pass the setting to the provider again. Our callers pad and unpad
// themselves (leniently, see UnpaddedLength).
EVP_CIPHER_CTX* CbcCtx(bool encrypt, size_t key_size, const EVP_CIPHER* cipher) {
  thread_local CipherCtx by_size[2][3];
  CipherCtx& c = by_size[encrypt ? 1 : 0][key_size / 8 - 2];
  if (EVP_CIPHER_CTX_get0_cipher(c.ctx) == nullptr) {
    Check(EVP_CipherInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1, "AES-CBC set-up");
  }
  return c.ctx;
}
EVP_CIPHER_CTX* CtrCtx(size_t key_size, const EVP_CIPHER* cipher) {
  thread_local CipherCtx by_size[3];
  CipherCtx& c = by_size[key_size / 8 - 2];
  if (EVP_CIPHER_CTX_get0_cipher(c.ctx) == nullptr) {
    Check(EVP_EncryptInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr) == 1, "AES-CTR set-up");
  }
  return c.ctx;
}

// The PBKDF2 algorithm, fetched once; each derivation owns a context of its
// own (its parameters are all per call).
EVP_KDF* Pbkdf2Kdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    Check(k != nullptr, "PBKDF2");
    return k;
  }();
  return kdf;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

Error Cbc(bool encrypt, std::string_view key, std::string_view iv, const char* in, size_t n, char* out) {
  const EVP_CIPHER* cipher = CbcFor(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  if (iv.size() != kAesBlockSize) return ErrInvalidIvSize;
  if (n % kAesBlockSize != 0) return ErrPartialBlock;
  EVP_CIPHER_CTX* c = CbcCtx(encrypt, key.size(), cipher);
  Check(EVP_CipherInit_ex(c, nullptr, nullptr, U(key), U(iv), encrypt ? 1 : 0) == 1, "AES-CBC init");
  // Whole blocks in, as many bytes out (see CbcCtx): the library's one-shot
  // call on the blocks, without the update's buffering and no final call.
  while (n > 0) {
    int step = static_cast<int>(std::min<size_t>(n, INT_MAX / 2 / kAesBlockSize * kAesBlockSize));
    // A fetched (provider) cipher's EVP_Cipher returns the bytes written, or -1 on failure (not 1/0).
    Check(EVP_Cipher(c, U(out), U(in), static_cast<unsigned int>(step)) == step, "AES-CBC blocks");
    in += step;
    out += step;
    n -= static_cast<size_t>(step);
  }
  return {};
}

}  // namespace

Sha256Digest Sha256(std::initializer_list<std::string_view> parts) { return Digest<kSha256Size>(Sha256Md(), parts); }

Sha512Digest Sha512(std::initializer_list<std::string_view> parts) { return Digest<kSha512Size>(Sha512Md(), parts); }

Sha256Digest HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  return Hmac<kSha256Size>(ThreadMac().ctx, key, parts);
}

Sha256Digest HmacSha256(std::string_view key, std::span<const std::string_view> parts) {
  return Hmac<kSha256Size>(ThreadMac().ctx, key, parts);
}

void HmacSha256Twice(std::string_view key, std::string_view first, std::string_view second, Sha256Digest& first_mac,
                     Sha256Digest& second_mac) {
  EVP_MAC_CTX* c = ThreadMac().ctx;
  size_t n = 0;
  Check(EVP_MAC_init(c, NonNull(key), key.size(), nullptr) == 1, "HMAC init");
  Check(first.empty() || EVP_MAC_update(c, U(first), first.size()) == 1, "HMAC update");
  Check(EVP_MAC_final(c, first_mac.data(), &n, first_mac.size()) == 1 && n == kSha256Size, "HMAC final");
  // No key: the second MAC starts from the pads of the key just set. Every
  // other use of this thread's context sets its own key first.
  Check(EVP_MAC_init(c, nullptr, 0, nullptr) == 1, "HMAC init");
  Check(second.empty() || EVP_MAC_update(c, U(second), second.size()) == 1, "HMAC update");
  Check(EVP_MAC_final(c, second_mac.data(), &n, second_mac.size()) == 1 && n == kSha256Size, "HMAC final");
}

Sha512Digest HmacSha512(std::string_view key, std::initializer_list<std::string_view> parts) {
  return Hmac<kSha512Size>(ThreadMac512().ctx, key, parts);
}

Error HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, char* out, size_t n) {
  if (n > kHkdfMaxLength) return ErrHkdfLength;
  if (n == 0) return {};
  // The extract step is one HMAC under the salt (an empty key and 32 zero
  // bytes are the same HMAC key). OpenSSL 3.0's HKDF would fetch the HMAC
  // algorithm afresh for it on every call, which costs more than the rest
  // of an 80-byte derivation; the expand step is the library's own.
  Sha256Digest prk = HmacSha256(salt, {ikm});
  const auto [c, pass_info] = ExpandCtxFor(info);
  OSSL_PARAM params[3] = {Octets(OSSL_KDF_PARAM_KEY, View(prk)), OSSL_PARAM_construct_end(),
                          OSSL_PARAM_construct_end()};
  if (pass_info) params[1] = Octets(OSSL_KDF_PARAM_INFO, info);
  Check(EVP_KDF_derive(c, U(out), n, params) == 1, "HKDF expand");
  OPENSSL_cleanse(prk.data(), prk.size());
  return {};
}

Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  if (n > kHkdfMaxLength) return ErrHkdfLength;
  std::string out(n, '\0');
  if (Error err = HkdfSha256(ikm, salt, info, out.data(), n)) return err;
  return out;
}

uint64_t HkdfInfoMissesOnThisThread() { return info_misses; }

Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t n) {
  if (iterations == 0) return ErrPbkdf2Iterations;
  if (n == 0) return std::string();
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> c(EVP_KDF_CTX_new(Pbkdf2Kdf()));
  Check(c != nullptr, "PBKDF2 context");
  char digest[] = "SHA256";
  uint64_t iter = iterations;
  // pkcs5 = 1: the RFC's bounds only, not the provider's minimum salt, key
  // and iteration sizes (a protocol fixes those).
  int pkcs5 = 1;
  OSSL_PARAM params[] = {Octets(OSSL_KDF_PARAM_PASSWORD, password),
                         Octets(OSSL_KDF_PARAM_SALT, salt),
                         OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
                         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
                         OSSL_PARAM_construct_end()};
  std::string out(n, '\0');
  Check(EVP_KDF_derive(c.get(), U(out.data()), n, params) == 1, "PBKDF2 derive");
  return out;
}

bool IsAesKeySize(size_t n) { return n == 16 || n == 24 || n == 32; }

Error AesCbcEncrypt(std::string_view key, std::string_view iv, const char* in, size_t n, char* out) {
  return Cbc(true, key, iv, in, n, out);
}

Error AesCbcDecrypt(std::string_view key, std::string_view iv, const char* in, size_t n, char* out) {
  return Cbc(false, key, iv, in, n, out);
}

Error AesCtr(std::string_view key, std::string_view iv, const char* in, size_t n, char* out) {
  const EVP_CIPHER* cipher = CtrFor(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  if (iv.size() != kAesBlockSize) return ErrInvalidCtrIvSize;
  EVP_CIPHER_CTX* c = CtrCtx(key.size(), cipher);
  Check(EVP_EncryptInit_ex(c, nullptr, nullptr, U(key), U(iv)) == 1, "AES-CTR init");
  Feed(c, EVP_EncryptUpdate, in, n, out, "AES-CTR update");
  int tail = 0;
  // A stream mode holds nothing back.
  Check(EVP_EncryptFinal_ex(c, U(out) + n, &tail) == 1 && tail == 0, "AES-CTR final");
  return {};
}

namespace {
// The PKCS#7 padding's length after `n` bytes: 1 to 16, never 0.
size_t PadLength(size_t n) { return kAesBlockSize - n % kAesBlockSize; }

[[gnu::cold, gnu::noinline]] Error PaddingTooLongError(size_t pad, size_t size) {
  return WrapErrors(Sprintf("padding is greater then the length: %d / %d", pad, size), {ErrBadPadding});
}
}  // namespace

void PadPkcs7(std::string& buf, size_t from) {
  size_t pad = PadLength(buf.size() - from);
  buf.append(pad, static_cast<char>(pad));
}

void AppendPkcs7Padded(std::string& buf, std::string_view data) {
  const size_t pad = PadLength(data.size());
  const size_t start = buf.size();
  // `data` may lie in `buf` itself, whose growing may move it: it is then
  // read again at its place in the grown buffer (before `start`, so the copy
  // never overlaps).
  const std::less<const char*> before;
  const bool inside = !data.empty() && !before(data.data(), buf.data()) && before(data.data(), buf.data() + start);
  const size_t offset = inside ? static_cast<size_t>(data.data() - buf.data()) : 0;
  buf.append(data.size() + pad, static_cast<char>(pad));
  if (data.empty()) return;
  const char* from = inside ? buf.data() + offset : data.data();
  std::memcpy(buf.data() + start, from, data.size());
}

std::string Pkcs7Padded(std::string_view data) {
  const size_t pad = PadLength(data.size());
  std::string out(data.size() + pad, static_cast<char>(pad));
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  return out;
}

Result<size_t> UnpaddedLength(std::string_view plain) {
  if (plain.empty()) [[unlikely]]
    return ErrBadPadding;
  size_t pad = static_cast<uint8_t>(plain.back());
  if (pad > plain.size()) [[unlikely]]
    return PaddingTooLongError(pad, plain.size());
  return plain.size() - pad;
}

void AesGcm::CtxFree::operator()(evp_cipher_ctx_st* c) const { EVP_CIPHER_CTX_free(c); }

Result<std::unique_ptr<AesGcm>> AesGcm::New(std::string_view key) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  CtxPtr enc(EVP_CIPHER_CTX_new()), dec(EVP_CIPHER_CTX_new());
  Check(enc && dec && EVP_EncryptInit_ex(enc.get(), cipher, nullptr, U(key), nullptr) == 1 &&
            EVP_DecryptInit_ex(dec.get(), cipher, nullptr, U(key), nullptr) == 1,
        "AES-GCM init");
  return std::unique_ptr<AesGcm>(new AesGcm(std::move(enc), std::move(dec)));
}

AesGcm::~AesGcm() = default;

Error AesGcm::SealBegin(std::string_view nonce, std::string_view ad) {
  if (nonce.size() != kGcmNonceSize) return ErrInvalidNonceSize;
  Check(EVP_EncryptInit_ex(enc_.get(), nullptr, nullptr, nullptr, U(nonce)) == 1, "AES-GCM nonce");
  Feed(enc_.get(), EVP_EncryptUpdate, ad.data(), ad.size(), nullptr, "AES-GCM additional data");
  return {};
}

void AesGcm::SealPiece(const char* in, size_t n, char* out) {
  Feed(enc_.get(), EVP_EncryptUpdate, in, n, out, "AES-GCM encrypt");
}

void AesGcm::SealEnd(char* tag) {
  int n = 0;
  // GCM holds nothing back: the final call writes no bytes.
  Check(EVP_EncryptFinal_ex(enc_.get(), U(tag), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag) == 1,
        "AES-GCM tag");
}

Error AesGcm::Seal(std::string_view nonce, std::string_view ad, const char* in, size_t n, char* out, char* tag) {
  if (Error err = SealBegin(nonce, ad)) return err;
  SealPiece(in, n, out);
  SealEnd(tag);
  return {};
}

Error AesGcm::Open(std::string_view nonce, std::string_view ad, const char* in, size_t n, const char* tag, char* out) {
  if (nonce.size() != kGcmNonceSize) return ErrInvalidNonceSize;
  EVP_CIPHER_CTX* c = dec_.get();
  Check(EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce)) == 1, "AES-GCM nonce");
  Feed(c, EVP_DecryptUpdate, ad.data(), ad.size(), nullptr, "AES-GCM additional data");
  Feed(c, EVP_DecryptUpdate, in, n, out, "AES-GCM decrypt");
  Check(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), const_cast<char*>(tag)) == 1,
        "AES-GCM tag");
  int tail = 0;
  if (EVP_DecryptFinal_ex(c, U(out) + n, &tail) != 1) {
    ERR_clear_error();
    return ErrMessageAuthenticationFailed;
  }
  return {};
}

}  // namespace kit::crypto
