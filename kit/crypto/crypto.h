// The one thin layer over OpenSSL 3 that every part of the code base uses for
// symmetric cryptography: SHA-256/512, HMAC-SHA256/512, HKDF-SHA256,
// PBKDF2-HMAC-SHA256, AES-CBC, AES-CTR and AES-GCM. Higher layers (signal/, chatlane/util/…) keep their own names,
// texts and quirks on top of it.
//
// Failure rule: what a caller can get wrong (a key, IV or nonce of the wrong
// size, a partial block, a bad padding byte, a failed tag, a length beyond
// what HKDF can expand) is a returned error with one of the sentinels below
// among its causes. A call the library refuses although its inputs were
// valid is a broken invariant of the library underneath: the process prints
// what failed and aborts.
//
// Speed: each algorithm is fetched from the provider once per process, and
// the free functions reuse per-thread contexts, so a call pays for the
// arithmetic and not for set-up.
//
// Thread safety: the free functions may be called from any thread at once.
// An `AesGcm` keeps per-call state: one object is used by one thread at a
// time (it may move between threads).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"

struct evp_cipher_ctx_st;

namespace kit::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;
// HKDF-SHA256 expands to at most 255 blocks of the hash.
inline constexpr size_t kHkdfMaxLength = 255 * kSha256Size;
inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

using Sha256Digest = std::array<uint8_t, kSha256Size>;
using Sha512Digest = std::array<uint8_t, kSha512Size>;

// Causes of the returned errors, testable with kit::Is.
inline const Error ErrInvalidKeySize = NewError("invalid AES key size");
inline const Error ErrInvalidIvSize = NewError("invalid AES-CBC IV size");
inline const Error ErrInvalidCtrIvSize = NewError("invalid AES-CTR IV size");
inline const Error ErrInvalidNonceSize = NewError("invalid GCM nonce size");
inline const Error ErrPartialBlock = NewError("AES-CBC input is not a whole number of blocks");
inline const Error ErrBadPadding = NewError("bad padding");
inline const Error ErrMessageAuthenticationFailed = NewError("cipher: message authentication failed");
inline const Error ErrHkdfLength = NewError("hkdf: entropy limit reached");
inline const Error ErrPbkdf2Iterations = NewError("pbkdf2: iteration count must be at least 1");

// ---- hashes and MACs (cannot fail on valid input) ----

// The digest of the concatenation of `parts`.
Sha256Digest Sha256(std::initializer_list<std::string_view> parts);
Sha512Digest Sha512(std::initializer_list<std::string_view> parts);

// HMAC-SHA256 under `key` (any length, empty allowed) of the concatenation of
// `parts`.
Sha256Digest HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);
// The same over a list of parts built at run time.
Sha256Digest HmacSha256(std::string_view key, std::span<const std::string_view> parts);
// HMAC-SHA256 of `first` and of `second` under the one `key`: the same as
// two HmacSha256 calls, with the key set once (the library hashes the
// key's pads when it is set, and starts the second MAC from them).
void HmacSha256Twice(std::string_view key, std::string_view first, std::string_view second, Sha256Digest& first_mac,
                     Sha256Digest& second_mac);
// HMAC-SHA512, the same way.
Sha512Digest HmacSha512(std::string_view key, std::initializer_list<std::string_view> parts);

// The digest as bytes.
inline std::string_view View(const Sha256Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}
inline std::string_view View(const Sha512Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- HKDF ----

// `n` bytes of HKDF-SHA256 (RFC 5869) of `ikm` with `salt` (an empty salt is
// the RFC's default of 32 zero bytes) and `info`. n = 0 gives no bytes; more
// than kHkdfMaxLength is "hkdf: entropy limit reached" (ErrHkdfLength).
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t n);
// The same `n` bytes written into `out` (room for `n`), for a caller that
// keeps them in a buffer of its own; the same error for the same `n`, and
// then nothing is written.
Error HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, char* out, size_t n);

// The number of HkdfSha256 calls on this thread whose info had no context
// kept for it (a test view of the per-thread contexts below the call).
uint64_t HkdfInfoMissesOnThisThread();

// ---- PBKDF2 ----

// `n` bytes of PBKDF2 (RFC 8018) with HMAC-SHA256 of `password` (any bytes)
// with `salt` (any length, empty allowed) and `iterations` rounds. No lower
// bounds beyond the RFC's are imposed: the format that fixes the salt and the
// count is the caller's. n = 0 gives no bytes; 0 iterations is
// ErrPbkdf2Iterations.
Result<std::string> Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations, size_t n);

// ---- AES-CBC ----

// True for 16, 24 and 32 bytes (AES-128, AES-192, AES-256).
bool IsAesKeySize(size_t n);

// AES-CBC without padding over `n` bytes (a whole number of blocks, zero
// allowed) of `in` into `out`, which may be `in` itself. The key picks
// AES-128/192/256; the IV is 16 bytes. Errors: "invalid AES key size %d"
// (ErrInvalidKeySize), ErrInvalidIvSize, ErrPartialBlock.
Error AesCbcEncrypt(std::string_view key, std::string_view iv, const char* in, size_t n, char* out);
Error AesCbcDecrypt(std::string_view key, std::string_view iv, const char* in, size_t n, char* out);

// Appends the PKCS#7 padding of buf[from..]: 1 to 16 bytes, each holding
// their count, so that the tail becomes a whole number of blocks.
void PadPkcs7(std::string& buf, size_t from = 0);
// Appends `data` and then its PKCS#7 padding to `buf`, which grows once:
// the same bytes as appending `data` and padding from where it began, also
// when `data` lies in `buf` itself.
void AppendPkcs7Padded(std::string& buf, std::string_view data);
// `data` and its PKCS#7 padding in a buffer of their own, made once to
// size: what AppendPkcs7Padded appends to an empty buffer.
std::string Pkcs7Padded(std::string_view data);

// The length of `plain` without its padding, read leniently as peers of
// this system expect: only the last byte is read, and its value 0 removes
// nothing. A value beyond the length is "padding is greater then the length:
// %d / %d" (ErrBadPadding); an empty input is ErrBadPadding.
Result<size_t> UnpaddedLength(std::string_view plain);

// ---- AES-CTR ----

// AES in counter mode (NIST SP 800-38A) over `n` bytes of `in` into `out`,
// which may be `in`: the 16-byte `iv` is the first counter block, counted
// up as one 128-bit big-endian number. Encryption and decryption are the
// same operation; any length works, the last block's key stream is cut
// short. The key picks AES-128/192/256. Errors: "invalid AES key size %d"
// (ErrInvalidKeySize), ErrInvalidCtrIvSize.
Error AesCtr(std::string_view key, std::string_view iv, const char* in, size_t n, char* out);

// ---- AES-GCM ----

// AES-GCM with 12-byte nonces and 16-byte tags under one key, holding one
// encryption and one decryption context for its lifetime.
class AesGcm {
 public:
  // Errors: "invalid AES key size %d" (ErrInvalidKeySize).
  static Result<std::unique_ptr<AesGcm>> New(std::string_view key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Encrypts `n` bytes of `in` into `out` (which may be `in`) and writes the
  // tag to `tag`; `ad` is authenticated, not encrypted.
  Error Seal(std::string_view nonce, std::string_view ad, const char* in, size_t n, char* out, char* tag);

  // The same seal in pieces: Begin, Piece for consecutive parts of the
  // plaintext (each writes as many bytes as it reads; `out` may be `in`),
  // End writes the tag. Any other seal in between starts over.
  Error SealBegin(std::string_view nonce, std::string_view ad);
  void SealPiece(const char* in, size_t n, char* out);
  void SealEnd(char* tag);

  // Decrypts `n` bytes of `in` into `out` (which may be `in`) and checks
  // `tag`: ErrMessageAuthenticationFailed when it does not match, in which
  // case `out` holds unauthenticated bytes the caller must discard.
  Error Open(std::string_view nonce, std::string_view ad, const char* in, size_t n, const char* tag, char* out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  using CtxPtr = std::unique_ptr<evp_cipher_ctx_st, CtxFree>;
  AesGcm(CtxPtr enc, CtxPtr dec) : enc_(std::move(enc)), dec_(std::move(dec)) {}
  CtxPtr enc_;
  CtxPtr dec_;
};

}  // namespace kit::crypto
