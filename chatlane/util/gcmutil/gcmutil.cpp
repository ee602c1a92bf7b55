/*
 * Wraps kit's AES-GCM cipher with size checks and manages the buffers around it. The free
 * functions go through Prepare, then Seal or Open, which copy their input into a new string and
 * hand it to the in-place forms. SealAppend is SealAt at the end of the buffer. The sealing
 * methods share one cipher object, so a seal in pieces has to run from SealBegin to SealEnd
 * without another seal between.
 */
#include "chatlane/util/gcmutil/gcmutil.h"

#include <climits>

#include "kit/format.h"

namespace chatlane::gcmutil {

namespace {

// The sizes callers use for their buffers must equal those the crypto layer reads and writes; a
// mismatch stops the build.
static_assert(kNonceSize == kit::crypto::kGcmNonceSize && kTagSize == kit::crypto::kGcmTagSize);

// Lengths up to INT_MAX (2147483647) pass.
bool TooLarge(size_t n) { return n > static_cast<size_t>(INT_MAX); }

}  // namespace

AESGCM::AESGCM(std::unique_ptr<kit::crypto::AesGcm> gcm) : gcm_(std::move(gcm)) {}
AESGCM::~AESGCM() = default;

kit::Result<std::unique_ptr<AESGCM>> Prepare(std::string_view key) {
  auto gcm = kit::crypto::AesGcm::New(key);
  if (!gcm.ok()) return kit::Errorf("failed to initialize AES cipher: %w", gcm.error());
  // The constructor is private, which std::make_unique cannot reach; Prepare can, as a friend.
  return std::unique_ptr<AESGCM>(new AESGCM(std::move(*gcm)));
}

kit::Error AESGCM::SealInPlace(std::string_view nonce, std::string& buf, std::string_view ad, size_t offset) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (offset > buf.size()) return kit::NewError("gcm: offset past the buffer");
  if (TooLarge(buf.size()) || TooLarge(ad.size())) return kit::NewError("gcm: message too large");
  // The old end is where the tag goes. The pointers are taken after the resize, which may move the
  // buffer. With "HDRpayload" and offset 3, bytes 3 to 9 are sealed and the tag fills 10 to 25.
  size_t end = buf.size();
  buf.resize(end + kTagSize);
  char* p = buf.data() + offset;
  return gcm_->Seal(nonce, ad, p, end - offset, p, buf.data() + end);
}

kit::Error AESGCM::SealAppend(std::string_view nonce, std::string_view plaintext, std::string& out,
                              std::string_view ad) {
  return SealAt(nonce, plaintext, out, out.size(), ad);
}

kit::Error AESGCM::SealAt(std::string_view nonce, std::string_view plaintext, std::string& out, size_t offset,
                          std::string_view ad) {
  // The checks come before the resize, so a call they refuse leaves `out` untouched.
  if (offset > out.size()) return kit::NewError("gcm: offset past the end of the buffer");
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (TooLarge(plaintext.size()) || TooLarge(ad.size())) return kit::NewError("gcm: message too large");
  // Shrinking keeps the bytes; only growth past the old size fills.
  out.resize(offset + plaintext.size() + kTagSize);
  char* p = out.data() + offset;
  return gcm_->Seal(nonce, ad, plaintext.data(), plaintext.size(), p, p + plaintext.size());
}

kit::Error AESGCM::SealBegin(std::string_view nonce, std::string_view ad) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  if (TooLarge(ad.size())) return kit::NewError("gcm: message too large");
  return gcm_->SealBegin(nonce, ad);
}

kit::Error AESGCM::SealPiece(std::string_view plaintext, char* out) {
  // An empty piece adds nothing to the ciphertext, so the cipher is not called for it.
  if (plaintext.empty()) return {};
  if (TooLarge(plaintext.size())) return kit::NewError("gcm: message too large");
  gcm_->SealPiece(plaintext.data(), plaintext.size(), out);
  return {};
}

kit::Error AESGCM::SealEnd(char* tag) {
  gcm_->SealEnd(tag);
  return {};
}

kit::Error AESGCM::OpenInPlace(std::string_view nonce, std::string& buf, std::string_view ad) {
  if (nonce.size() != kNonceSize) return ErrInvalidNonceSize;
  // Input shorter than a tag cannot be authentic, and the subtraction below would wrap around.
  // Exactly 16 bytes is allowed and means an empty plaintext.
  if (buf.size() < kTagSize) return ErrMessageAuthenticationFailed;
  if (TooLarge(buf.size()) || TooLarge(ad.size())) return kit::NewError("gcm: message too large");
  size_t len = buf.size() - kTagSize;
  TRY(gcm_->Open(nonce, ad, buf.data(), len, buf.data() + len, buf.data()));
  // Reached only once the tag has been accepted; TRY returns earlier on failure, with the tag
  // still attached.
  buf.resize(len);
  return {};
}

kit::Result<std::string> AESGCM::Seal(std::string_view nonce, std::string_view plaintext, std::string_view ad) {
  std::string buf;
  // Room for the tag is reserved up front, so SealInPlace can grow the string without copying it
  // again.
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
