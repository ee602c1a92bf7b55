// HMAC and HKDF contexts set up once, for what app-state computes many times
// with the same key or parameters: the content and index MACs of a patch's
// mutations under one key, the LTHash's expansion of every value MAC.
//
// Thread safety: an object is used by one thread at a time (it may move
// between threads).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct evp_mac_ctx_st;
struct evp_kdf_ctx_st;

namespace chatlane::appstate {

enum class HashFunc { kSHA256, kSHA512 };

// An HMAC whose key is set once: each Sum starts again from the keyed state
// instead of hashing the key's pads anew, which is most of the cost of a MAC
// over a short message. One object is used by one thread at a time (it may
// move between threads).
class KeyedHMAC {
 public:
  static constexpr size_t kMaxSize = 64;
  using Digest = std::array<uint8_t, kMaxSize>;

  KeyedHMAC(HashFunc hash, std::string_view key);
  ~KeyedHMAC();
  KeyedHMAC(const KeyedHMAC&) = delete;
  KeyedHMAC& operator=(const KeyedHMAC&) = delete;

  // 32 (SHA-256) or 64 (SHA-512).
  size_t Size() const { return size_; }
  // The HMAC of the concatenation of `parts`: its first Size() bytes are
  // written.
  void Sum(std::initializer_list<std::string_view> parts, Digest* out);
  // The first `n` (at most Size()) bytes of Sum as a string.
  std::string SumString(std::initializer_list<std::string_view> parts, size_t n);

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
  size_t size_ = 0;
};

// HKDF-SHA256 (RFC 5869) with an empty salt and one info for many inputs:
// the extract step's HMAC under the salt is keyed once, the info is given
// to the expand step once.
class FixedInfoHKDF {
 public:
  // `info` must not be empty.
  explicit FixedInfoHKDF(std::string_view info);
  ~FixedInfoHKDF();
  FixedInfoHKDF(const FixedInfoHKDF&) = delete;
  FixedInfoHKDF& operator=(const FixedInfoHKDF&) = delete;

  const std::string& Info() const { return info_; }
  // Writes `n` (1 to 255) bytes of the derivation of `ikm` to `out`.
  void Derive(std::string_view ikm, uint8_t* out, size_t n);

 private:
  std::string info_;
  KeyedHMAC extract_;
  evp_kdf_ctx_st* expand_ = nullptr;
};

}  // namespace chatlane::appstate
