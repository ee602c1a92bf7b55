// The engine's operations side by side with the primitives each performs,
// in the same run, so every figure is a ratio to its floor:
//
//   Encrypt              = 3 HMAC + HKDF(80) + AES-CBC encrypt + encoding the message
//   Decrypt              = 3 HMAC + HKDF(80) + AES-CBC decrypt + encoding the message
//                          (two of the HMACs are the chain key's, under one key set
//                          once: the message keys' seed and the next chain key)
//                          (one of the HMACs is the message's MAC, over 188 bytes;
//                          a decryption checks it over a fresh encoding of the
//                          parsed fields, the parsing itself is outside the row)
//   DecryptRatchetStep   = Decrypt + key generation + 2 X25519 + 2 HKDF(64)
//   ProcessBundle        = XEdDSA verify + 2 key generations + 4 X25519 + 2 HKDF(64)
//   GroupEncrypt         = 2 HMAC + HKDF(48) + AES-CBC encrypt + XEdDSA sign
//   GroupDecrypt         = XEdDSA verify + 2 HMAC + HKDF(48) + AES-CBC decrypt
//                          (the sign and the verify with a signing key that keeps
//                          its Edwards form, as the group's record keeps its key)
//
//   HKDF(n)              = 1 + n/32 HMAC (extract, then one per expand block)
//
// The floors (BM_Primitive_Floor_*) call OpenSSL, libsodium and protobuf
// directly, not through the engine's kdf/ and cipher/ nor kit/crypto; the
// BM_Primitive_Wrapped_* sums are the same primitives through the engine's
// own functions.
//
// The store keeps record objects in memory (as the device store's session
// cache does) so the figures are the engine's, not a database's.
//
// Every case reports "allocs": the heap allocations (malloc, calloc,
// realloc, and so operator new) per iteration, the libraries' own included.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "kit/random.h"
#include "signal/cipher/cbc.h"
#include "signal/ecc/signature.h"
#include "signal/kdf/kdf.h"
#include "signal/serialize/json_serializer.h"
#include "serialize/WhisperTextProtocol.pb.h"
#include "signal/session/test_device.h"

// ---- allocations per iteration ----
//
// The program's own malloc, calloc and realloc count each call and hand it
// to the C library's; every library's allocations come through them.
// (The sanitizers bring their own, and the benchmarks are not built with
// them.)
namespace {
// Relaxed load and store, not an atomic increment: the cases run on one
// thread, and a lost count from another thread costs nothing.
std::atomic<unsigned long> allocations{0};
inline void CountAllocation() {
  allocations.store(allocations.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  CountAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  CountAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  CountAllocation();
  return __libc_realloc(p, n);
}
}

namespace {

// Reports the allocations per iteration of the loop it outlives, leaving
// out those made while the timing is paused through it.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& st) : st_(st), start_(Now()) {}
  ~AllocationCounter() {
    const double n = static_cast<double>(Now() - start_ - paused_);
    st_.counters["allocs"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  }
  void PauseTiming() {
    st_.PauseTiming();
    pause_start_ = Now();
  }
  void ResumeTiming() {
    paused_ += Now() - pause_start_;
    st_.ResumeTiming();
  }

 private:
  static unsigned long Now() { return allocations.load(std::memory_order_relaxed); }
  benchmark::State& st_;
  unsigned long start_;
  unsigned long paused_ = 0;
  unsigned long pause_start_ = 0;
};

using namespace signal_protocol;

constexpr size_t kPlainSize = 64;
const std::string kPlain(kPlainSize, 'p');

// A store of record objects, nothing serialized.
class ObjectStore final : public state::store::SignalProtocol {
 public:
  ObjectStore(identity::KeyPair id, std::shared_ptr<const serialize::Serializer> ser,
              std::shared_ptr<state::store::MemoryStore> keys)
      : id_(std::move(id)), ser_(std::move(ser)), keys_(std::move(keys)) {}
  identity::KeyPair GetIdentityKeyPair() override { return id_; }
  uint32_t GetLocalRegistrationID() override { return 1; }
  kit::Result<bool> IsTrustedIdentity(const kit::Context&, const protocol::SignalAddress&,
                                      const identity::Key&) override {
    return true;
  }
  kit::Error SaveIdentity(const kit::Context&, const protocol::SignalAddress&, const identity::Key&) override {
    return {};
  }
  kit::Result<bool> ContainsPreKey(const kit::Context& c, uint32_t id) override { return keys_->ContainsPreKey(c, id); }
  kit::Result<std::shared_ptr<state::record::PreKey>> LoadPreKey(const kit::Context& c, uint32_t id) override {
    return keys_->LoadPreKey(c, id);
  }
  kit::Error RemovePreKey(const kit::Context&, uint32_t) override { return {}; }
  kit::Error StorePreKey(const kit::Context& c, uint32_t id, std::shared_ptr<state::record::PreKey> r) override {
    return keys_->StorePreKey(c, id, r);
  }
  kit::Result<bool> ContainsSession(const kit::Context&, const protocol::SignalAddress& a) override {
    return sessions_.count(a.String()) > 0;
  }
  kit::Error DeleteAllSessions(const kit::Context&) override { return {}; }
  kit::Error DeleteSession(const kit::Context&, const protocol::SignalAddress&) override { return {}; }
  kit::Result<std::vector<uint32_t>> GetSubDeviceSessions(const kit::Context&, const std::string&) override {
    return std::vector<uint32_t>{};
  }
  kit::Result<std::shared_ptr<state::record::Session>> LoadSession(const kit::Context&,
                                                                   const protocol::SignalAddress& a) override {
    auto it = sessions_.find(a.String());
    if (it != sessions_.end()) return it->second;
    return state::record::NewSession(ser_->Session, ser_->State);
  }
  kit::Error StoreSession(const kit::Context&, const protocol::SignalAddress& a,
                          std::shared_ptr<state::record::Session> r) override {
    sessions_[a.String()] = std::move(r);
    return {};
  }
  kit::Result<bool> ContainsSignedPreKey(const kit::Context& c, uint32_t id) override {
    return keys_->ContainsSignedPreKey(c, id);
  }
  kit::Result<std::shared_ptr<state::record::SignedPreKey>> LoadSignedPreKey(const kit::Context& c,
                                                                             uint32_t id) override {
    return keys_->LoadSignedPreKey(c, id);
  }
  kit::Result<std::vector<std::shared_ptr<state::record::SignedPreKey>>> LoadSignedPreKeys(
      const kit::Context& c) override {
    return keys_->LoadSignedPreKeys(c);
  }
  kit::Error RemoveSignedPreKey(const kit::Context&, uint32_t) override { return {}; }
  kit::Error StoreSignedPreKey(const kit::Context&, uint32_t, std::shared_ptr<state::record::SignedPreKey>) override {
    return {};
  }
  kit::Result<std::shared_ptr<groups::state::record::SenderKey>> LoadSenderKey(
      const kit::Context&, const protocol::SenderKeyName& n) override {
    auto it = sender_keys_.find(n.GroupID() + n.Sender().String());
    if (it != sender_keys_.end()) return it->second;
    return groups::state::record::NewSenderKey(ser_->SenderKeyRecord, ser_->SenderKeyState);
  }
  kit::Error StoreSenderKey(const kit::Context&, const protocol::SenderKeyName& n,
                            std::shared_ptr<groups::state::record::SenderKey> r) override {
    sender_keys_[n.GroupID() + n.Sender().String()] = std::move(r);
    return {};
  }

 private:
  identity::KeyPair id_;
  std::shared_ptr<const serialize::Serializer> ser_;
  std::shared_ptr<state::store::MemoryStore> keys_;
  std::map<std::string, std::shared_ptr<state::record::Session>> sessions_;
  std::map<std::string, std::shared_ptr<groups::state::record::SenderKey>> sender_keys_;
};

struct Peer {
  testing::TestDevice dev;
  std::shared_ptr<ObjectStore> store;
  Peer(const char* name, uint32_t id)
      : dev(name, id, kit::SecureRandom()),
        store(std::make_shared<ObjectStore>(dev.Identity(), dev.Serializer(), dev.Store())) {}
  std::shared_ptr<session::Cipher> CipherFor(const Peer& p) {
    return session::NewCipher(session::NewBuilderFromSignal(store, p.dev.Address(), dev.Serializer()), p.dev.Address());
  }
};

struct Pair {
  kit::Context ctx;
  Peer alice{"alice", 1}, bob{"bob", 2};
  std::shared_ptr<session::Cipher> a2b, b2a;
  // `settled`: bob has also decrypted alice's first message after his
  // reply, which made her start a new sending chain.
  explicit Pair(bool settled = false) {
    auto builder = session::NewBuilderFromSignal(alice.store, bob.dev.Address(), alice.dev.Serializer());
    (void)builder->ProcessBundle(ctx, bob.dev.Bundle(1));
    a2b = alice.CipherFor(bob);
    b2a = bob.CipherFor(alice);
    auto first = a2b->Encrypt(ctx, kPlain).value();
    auto p = protocol::NewPreKeySignalMessageFromBytes(first->Serialize(), alice.dev.Serializer()->PreKeySignalMessage,
                                                       alice.dev.Serializer()->SignalMessage)
                 .value();
    (void)b2a->DecryptMessage(ctx, p);
    auto reply = b2a->Encrypt(ctx, kPlain).value();
    (void)a2b->Decrypt(ctx, Parse(reply->Serialize()));
    if (settled) (void)b2a->Decrypt(ctx, Parse(a2b->Encrypt(ctx, kPlain).value()->Serialize()));
  }
  protocol::SignalMessage Parse(const std::string& b) {
    return protocol::NewSignalMessageFromBytes(b, alice.dev.Serializer()->SignalMessage).value();
  }
};

// ---- primitives ----

const std::string kKey32(32, 'k');
const std::string kIv(16, 'i');
// kPairA and kSig's nonce salt come from fixed bytes: a check's cost
// depends on the key and the signature (libsodium's double multiplication
// and the key's conversion run in variable time), so every process and
// every build measures the same ones.
ecc::ECKeyPair FixedKeyPair() {
  kit::ReplayRandom bytes(std::string(32, 'a'));
  return ecc::GenerateKeyPair(bytes);
}
const auto kPairA = FixedKeyPair();
const auto kPairB = ecc::GenerateKeyPair();

void Hmac() { benchmark::DoNotOptimize(kdf::HmacSha256(kKey32, {std::string_view("\x01", 1)})); }
void Hkdf(size_t n) { benchmark::DoNotOptimize(kdf::DeriveSecrets(kKey32, "", "WhisperMessageKeys", n)); }
void X25519() {
  benchmark::DoNotOptimize(
      kdf::CalculateSharedSecret(kPairB.PublicKey()->PublicKey(), kPairA.PrivateKey()->Serialize()));
}
void KeyGen() { benchmark::DoNotOptimize(ecc::GenerateKeyPair()); }
const std::string kCbc = cipher::EncryptCbc(std::string_view(kIv), kKey32, kPlain).value();
void CbcEncrypt() { benchmark::DoNotOptimize(cipher::EncryptCbc(std::string_view(kIv), kKey32, kPlain)); }
void CbcDecrypt() { benchmark::DoNotOptimize(cipher::DecryptCbc(std::string_view(kIv), kKey32, kCbc)); }
ecc::Signature FixedSignature() {
  kit::ReplayRandom z(std::string(64, 'z'));
  return ecc::CalculateSignature(*kPairA.PrivateKey(), kPlain, z);
}
const ecc::Signature kSig = FixedSignature();
// kPairA's keys keep their Edwards forms after their first use, as a group
// sender's signing key does from message to message; the FreshKey rows
// below make a new key object each time (a key's first signature or check).
void Sign() { benchmark::DoNotOptimize(ecc::CalculateSignature(*kPairA.PrivateKey(), kPlain)); }
void Verify() { benchmark::DoNotOptimize(ecc::VerifySignature(*kPairA.PublicKey(), kPlain, kSig)); }
void SignFreshKey() {
  ecc::DjbECPrivateKey key(kPairA.PrivateKey()->Serialize());
  benchmark::DoNotOptimize(ecc::CalculateSignature(key, kPlain));
}
void VerifyFreshKey() {
  ecc::DjbECPublicKey key(kPairA.PublicKey()->PublicKey());
  benchmark::DoNotOptimize(ecc::VerifySignature(key, kPlain, kSig));
}

// The direct primitives, outside the engine and kit/crypto: OpenSSL and
// libsodium called straight, each context and algorithm set up once, every
// output on the stack. The floors below are made of these.
class Direct {
 public:
  Direct() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (mac_ == nullptr || EVP_MAC_CTX_set_params(mac_, params) != 1) std::abort();
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    kdf_ = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM kdf_params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), OSSL_PARAM_construct_end()};
    if (kdf_ == nullptr || EVP_KDF_CTX_set_params(kdf_, kdf_params) != 1) std::abort();
    cbc_ = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (cbc_ == nullptr || EVP_EncryptInit_ex2(enc_, cbc_, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(dec_, cbc_, nullptr, nullptr, nullptr) != 1 || sodium_init() < 0) {
      std::abort();
    }
  }
  ~Direct() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_CIPHER_free(cbc_);
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_CTX_free(keyed_);
    EVP_KDF_CTX_free(kdf_);
  }
  static Direct& Get() {
    static Direct d;
    return d;
  }

  void Hmac(const unsigned char* key, size_t key_size, std::initializer_list<std::string_view> parts,
            unsigned char out[32]) {
    size_t n = 0;
    EVP_MAC_init(mac_, key, key_size, nullptr);
    for (std::string_view p : parts) EVP_MAC_update(mac_, U(p), p.size());
    EVP_MAC_final(mac_, out, &n, 32);
  }
  void Hmac(std::string_view key, std::initializer_list<std::string_view> parts, unsigned char out[32]) {
    Hmac(U(key), key.size(), parts, out);
  }
  // Not floors: two other ways to a keyed HMAC context. A duplicate of a
  // context keyed once (EVP_MAC_CTX_dup, freed after the use), and the
  // context's own key again (a null key to EVP_MAC_init keeps the one set
  // last, so the key's pads are not hashed again).
  void HmacOnDuplicate(std::string_view key, std::string_view data, unsigned char out[32]) {
    if (keyed_ == nullptr) {
      keyed_ = EVP_MAC_CTX_dup(mac_);
      if (keyed_ == nullptr || EVP_MAC_init(keyed_, U(key), key.size(), nullptr) != 1) std::abort();
    }
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(keyed_);
    size_t n = 0;
    EVP_MAC_update(c, U(data), data.size());
    EVP_MAC_final(c, out, &n, 32);
    EVP_MAC_CTX_free(c);
  }
  void HmacUnderTheSameKey(std::string_view data, unsigned char out[32]) {
    size_t n = 0;
    EVP_MAC_init(mac_, nullptr, 0, nullptr);
    EVP_MAC_update(mac_, U(data), data.size());
    EVP_MAC_final(mac_, out, &n, 32);
  }
  // HKDF-SHA256 (RFC 5869) made of its HMACs: extract, then one per block
  // of the expansion, all under the pseudo-random key set once (as
  // OpenSSL's own expansion does).
  void Hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n, unsigned char* out) {
    static const unsigned char kZeroSalt[32] = {0};
    unsigned char prk[32], t[32];
    if (salt.empty()) {
      Hmac(kZeroSalt, 32, {ikm}, prk);
    } else {
      Hmac(salt, {ikm}, prk);
    }
    std::string_view prev;
    for (unsigned char i = 1; n > 0; i++) {
      const char c = static_cast<char>(i);
      size_t len = 0;
      // A null key after the first block: the same key again.
      EVP_MAC_init(mac_, i == 1 ? prk : nullptr, i == 1 ? 32 : 0, nullptr);
      for (std::string_view p : {prev, info, std::string_view(&c, 1)}) EVP_MAC_update(mac_, U(p), p.size());
      EVP_MAC_final(mac_, t, &len, 32);
      const size_t k = std::min<size_t>(n, 32);
      std::memcpy(out, t, k);
      prev = std::string_view(reinterpret_cast<const char*>(out), k);
      out += k;
      n -= k;
    }
  }
  // The same derivation through the library's own HKDF (EVP_KDF, one
  // context in expand-only mode, set up once) after the extract HMAC: what
  // kit/crypto does. Not a floor: it shows what the library's HKDF costs
  // over its HMACs.
  void LibraryHkdf(std::string_view ikm, std::string_view info, size_t n, unsigned char* out) {
    static const unsigned char kZeroSalt[32] = {0};
    unsigned char prk[32];
    Hmac(kZeroSalt, 32, {ikm}, prk);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, sizeof prk),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(kdf_, out, n, params) != 1) std::abort();
  }
  // AES-256-CBC with PKCS#7 padding; returns the ciphertext's length.
  size_t CbcEncrypt(std::string_view key, std::string_view iv, std::string_view in, unsigned char* out) {
    int n = 0, tail = 0;
    EVP_EncryptInit_ex2(enc_, nullptr, U(key), U(iv), nullptr);
    EVP_EncryptUpdate(enc_, out, &n, U(in), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc_, out + n, &tail);
    return static_cast<size_t>(n + tail);
  }
  // A SignalMessage's version byte and protobuf body, encoded by the
  // library into `out`; one message object is kept and refilled (its
  // fields keep their buffers: no allocation once they are big enough).
  // Returns the length.
  size_t Encode(const std::string& ratchet_key, uint32_t counter, uint32_t previous_counter,
                const std::string& ciphertext, unsigned char* out, size_t room) {
    msg_.set_ratchetkey(ratchet_key);
    msg_.set_counter(counter);
    msg_.set_previouscounter(previous_counter);
    msg_.set_ciphertext(ciphertext);
    out[0] = 0x33;
    const size_t n = msg_.ByteSizeLong();
    if (n + 1 > room || !msg_.SerializeToArray(out + 1, static_cast<int>(room - 1))) std::abort();
    return n + 1;
  }
  size_t CbcDecrypt(std::string_view key, std::string_view iv, std::string_view in, unsigned char* out) {
    int n = 0, tail = 0;
    EVP_DecryptInit_ex2(dec_, nullptr, U(key), U(iv), nullptr);
    EVP_DecryptUpdate(dec_, out, &n, U(in), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(dec_, out + n, &tail);
    return static_cast<size_t>(n + tail);
  }

 private:
  static const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_MAC_CTX* keyed_ = nullptr;
  EVP_KDF_CTX* kdf_ = nullptr;
  EVP_CIPHER* cbc_ = nullptr;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  textsecure::SignalMessage msg_;
};

const std::string kDirectCbc = [] {
  unsigned char out[kPlainSize + 16];
  size_t n = Direct::Get().CbcEncrypt(kKey32, kIv, kPlain, out);
  return std::string(reinterpret_cast<char*>(out), n);
}();

void DirectHmac() {
  unsigned char out[32];
  Direct::Get().Hmac(kKey32, {std::string_view("\x01", 1)}, out);
  benchmark::DoNotOptimize(out);
}
void DirectHmacOnDuplicate() {
  unsigned char out[32];
  Direct::Get().HmacOnDuplicate(kKey32, std::string_view("\x01", 1), out);
  benchmark::DoNotOptimize(out);
}
void DirectHmacUnderTheSameKey() {
  unsigned char out[32];
  Direct::Get().Hmac(kKey32, {std::string_view("\x01", 1)}, out);
  Direct::Get().HmacUnderTheSameKey(std::string_view("\x02", 1), out);
  benchmark::DoNotOptimize(out);
}
// The MAC of a message: over both 33-byte identity keys and the 122-byte
// message (version byte and body) that carries a 64-byte payload.
const std::string kMacData(33 + 33 + 122, 'm');
void DirectMac() {
  unsigned char out[32];
  Direct::Get().Hmac(kKey32, {kMacData}, out);
  benchmark::DoNotOptimize(out);
}
// The encoding of a message of a 64-byte payload (the 33-byte ratchet key,
// the counters, the 80-byte ciphertext): 122 bytes.
const std::string kRatchetKey33(33, 'r');
void DirectEncode() {
  unsigned char out[128];
  benchmark::DoNotOptimize(Direct::Get().Encode(kRatchetKey33, 1234, 56, kDirectCbc, out, sizeof out));
  benchmark::DoNotOptimize(out);
}
void DirectHkdf(std::string_view salt, std::string_view info, size_t n) {
  unsigned char out[80];
  Direct::Get().Hkdf(kKey32, salt, info, n, out);
  benchmark::DoNotOptimize(out);
}
void DirectHkdf80() { DirectHkdf("", "WhisperMessageKeys", 80); }
void LibraryHkdf80() {
  unsigned char out[80];
  Direct::Get().LibraryHkdf(kKey32, "WhisperMessageKeys", 80, out);
  benchmark::DoNotOptimize(out);
}
void DirectHkdf64() { DirectHkdf(kKey32, "WhisperRatchet", 64); }
void DirectHkdf48() { DirectHkdf("", "WhisperGroup", 48); }
void DirectCbcEncrypt() {
  unsigned char out[kPlainSize + 16];
  benchmark::DoNotOptimize(Direct::Get().CbcEncrypt(kKey32, kIv, kPlain, out));
  benchmark::DoNotOptimize(out);
}
void DirectCbcDecrypt() {
  unsigned char out[kPlainSize + 16];
  benchmark::DoNotOptimize(Direct::Get().CbcDecrypt(kKey32, kIv, kDirectCbc, out));
  benchmark::DoNotOptimize(out);
}
void DirectX25519() {
  unsigned char out[32];
  const ecc::KeyBytes pub = kPairB.PublicKey()->PublicKey();
  const ecc::KeyBytes priv = kPairA.PrivateKey()->Serialize();
  benchmark::DoNotOptimize(crypto_scalarmult(out, priv.data(), pub.data()));
  benchmark::DoNotOptimize(out);
}
void DirectKeyGen() {
  unsigned char priv[32], pub[32];
  randombytes_buf(priv, sizeof priv);
  priv[0] &= 248;
  priv[31] = static_cast<unsigned char>((priv[31] & 127) | 64);
  benchmark::DoNotOptimize(crypto_scalarmult_base(pub, priv));
  benchmark::DoNotOptimize(pub);
}

#define PRIMITIVE(name, body)                      \
  void BM_Primitive_##name(benchmark::State& st) { \
    AllocationCounter allocs(st);                  \
    for (auto _ : st) {                            \
      body;                                        \
    }                                              \
  }                                                \
  BENCHMARK(BM_Primitive_##name);

// One primitive each, through the engine's own functions (kdf, cipher, ecc)...
PRIMITIVE(X25519, X25519())
PRIMITIVE(KeyGeneration, KeyGen())
PRIMITIVE(XEdDSASign, Sign())
PRIMITIVE(XEdDSAVerify, Verify())
PRIMITIVE(XEdDSASignFreshKey, SignFreshKey())
PRIMITIVE(XEdDSAVerifyFreshKey, VerifyFreshKey())
PRIMITIVE(HKDF80, Hkdf(80))
PRIMITIVE(HMAC, Hmac())
PRIMITIVE(AesCbcEncrypt64, CbcEncrypt())
PRIMITIVE(AesCbcDecrypt64, CbcDecrypt())
// HKDF80 on a thread whose first derivations were under eight infos met
// once each (made from message IDs, as the message secrets' are), beside
// HKDF80 above: the same when the thread keeps a context for the fixed info
// whatever it met first. Run on a thread of its own, so real time.
void BM_Primitive_HKDF80_AfterEightVariableInfos(benchmark::State& st) {
  std::thread fresh([&] {
    for (int i = 0; i < 8; i++) {
      benchmark::DoNotOptimize(
          kdf::DeriveSecrets(kKey32, "", "3EB0" + std::to_string(1000 + i) + "@s.whatsapp.net", 80));
    }
    AllocationCounter allocs(st);
    for (auto _ : st) Hkdf(80);
  });
  fresh.join();
}
BENCHMARK(BM_Primitive_HKDF80_AfterEightVariableInfos)->UseRealTime();
// ... and the same made straight on OpenSSL and libsodium.
PRIMITIVE(Direct_X25519, DirectX25519())
PRIMITIVE(Direct_KeyGeneration, DirectKeyGen())
PRIMITIVE(Direct_HKDF80, DirectHkdf80())
PRIMITIVE(Direct_HKDF80_LibraryExpand, LibraryHkdf80())
PRIMITIVE(Direct_HMAC, DirectHmac())
// An HMAC on a duplicate of a context keyed once (not a floor: a duplicate
// costs more than keying afresh as Direct_HMAC does); a chain key's two
// HMACs (the message keys' seed, the next chain key) with the key set once,
// as the floors and the engine make them, against two Direct_HMAC.
PRIMITIVE(Direct_HMAC_OnDuplicate, DirectHmacOnDuplicate())
PRIMITIVE(Direct_HMAC_TwoUnderOneKey, DirectHmacUnderTheSameKey())
PRIMITIVE(Direct_HMAC_TwoKeyedEach, (DirectHmac(), DirectHmac()))
PRIMITIVE(Direct_MessageMAC, DirectMac())
PRIMITIVE(Direct_AesCbcEncrypt64, DirectCbcEncrypt())
PRIMITIVE(Direct_AesCbcDecrypt64, DirectCbcDecrypt())
PRIMITIVE(Direct_EncodeMessage, DirectEncode())

// The floors: exactly the primitives of each operation, made directly.
// XEdDSA has no library implementation: signing and verifying are the
// engine's own (on libsodium's arithmetic) in the floors too.
// The chain key's two HMACs (the message keys' seed, the next chain key)
// are made with the key set once, as the engine makes them.
PRIMITIVE(Floor_Encrypt, (DirectHmacUnderTheSameKey(), DirectHkdf80(), DirectCbcEncrypt(), DirectEncode(), DirectMac()))
PRIMITIVE(Floor_Decrypt, (DirectHmacUnderTheSameKey(), DirectHkdf80(), DirectEncode(), DirectMac(), DirectCbcDecrypt()))
PRIMITIVE(Floor_DecryptRatchetStep,
          (DirectX25519(), DirectHkdf64(), DirectKeyGen(), DirectX25519(), DirectHkdf64(), DirectHmacUnderTheSameKey(),
           DirectHkdf80(), DirectEncode(), DirectMac(), DirectCbcDecrypt()))
PRIMITIVE(Floor_ProcessBundle, (Verify(), DirectKeyGen(), DirectX25519(), DirectX25519(), DirectX25519(),
                                DirectHkdf64(), DirectKeyGen(), DirectX25519(), DirectHkdf64()))
PRIMITIVE(Floor_GroupEncrypt, (DirectHmac(), DirectHkdf48(), DirectCbcEncrypt(), Sign(), DirectHmac()))
PRIMITIVE(Floor_GroupDecrypt, (Verify(), DirectHmac(), DirectHkdf48(), DirectHmac(), DirectCbcDecrypt()))

// Not floors: the sums of Encrypt's and Decrypt's floor primitives with the
// message keys derived by the library's own HKDF (as kit/crypto derives
// them, and as the engine must: its key derivations are the library's)
// instead of its HMACs. The goal is measured against the floors; these rows
// show how much of the gap to them is the library's HKDF.
PRIMITIVE(LibraryHkdfSum_Encrypt,
          (DirectHmacUnderTheSameKey(), LibraryHkdf80(), DirectCbcEncrypt(), DirectEncode(), DirectMac()))
PRIMITIVE(LibraryHkdfSum_Decrypt,
          (DirectHmacUnderTheSameKey(), LibraryHkdf80(), DirectEncode(), DirectMac(), DirectCbcDecrypt()))

// The same sums through the engine's own functions, as the floors were made
// before: the difference is what kdf/, cipher/ and kit/crypto add.
PRIMITIVE(Wrapped_Encrypt, (Hmac(), Hmac(), Hkdf(80), CbcEncrypt(), Hmac()))
PRIMITIVE(Wrapped_Decrypt, (Hmac(), Hmac(), Hkdf(80), Hmac(), CbcDecrypt()))

// ---- operations ----

void BM_Op_Encrypt(benchmark::State& st) {
  Pair p;
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(p.a2b->Encrypt(p.ctx, kPlain));
}
BENCHMARK(BM_Op_Encrypt);

void BM_Op_Decrypt(benchmark::State& st) {
  // Bob's ratchet step for alice's new sending chain is DecryptRatchetStep's
  // row: done before the loop.
  Pair p(true);
  std::vector<protocol::SignalMessage> batch;
  size_t next = 0;
  AllocationCounter allocs(st);
  for (auto _ : st) {
    if (next == batch.size()) {
      allocs.PauseTiming();
      batch.clear();
      for (int i = 0; i < 1000; i++) batch.push_back(p.Parse(p.a2b->Encrypt(p.ctx, kPlain).value()->Serialize()));
      next = 0;
      allocs.ResumeTiming();
    }
    auto r = p.b2a->Decrypt(p.ctx, batch[next++]);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_Op_Decrypt);

void BM_Op_DecryptRatchetStep(benchmark::State& st) {
  Pair p;
  AllocationCounter allocs(st);
  for (auto _ : st) {
    allocs.PauseTiming();
    // Bob answers, so alice's next message carries a new ratchet key.
    (void)p.a2b->Decrypt(p.ctx, p.Parse(p.b2a->Encrypt(p.ctx, kPlain).value()->Serialize()));
    auto m = p.Parse(p.a2b->Encrypt(p.ctx, kPlain).value()->Serialize());
    allocs.ResumeTiming();
    auto r = p.b2a->Decrypt(p.ctx, m);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_Op_DecryptRatchetStep);

void BM_Op_ProcessBundle(benchmark::State& st) {
  kit::Context ctx;
  Peer alice{"alice", 1}, bob{"bob", 2};
  auto bundle = bob.dev.Bundle(1);
  auto builder = session::NewBuilderFromSignal(alice.store, bob.dev.Address(), alice.dev.Serializer());
  AllocationCounter allocs(st);
  for (auto _ : st) {
    kit::Error err = builder->ProcessBundle(ctx, bundle);
    if (err) st.SkipWithError(err.text().c_str());
    allocs.PauseTiming();
    (void)alice.store->DeleteSession(ctx, bob.dev.Address());
    allocs.ResumeTiming();
  }
}
BENCHMARK(BM_Op_ProcessBundle);

struct Group {
  kit::Context ctx;
  Peer alice{"alice", 1}, bob{"bob", 2};
  protocol::SenderKeyName name = protocol::NewSenderKeyName("g@g.us", alice.dev.Address());
  std::shared_ptr<groups::GroupCipher> enc, dec;
  Group() {
    auto ab = groups::NewGroupSessionBuilder(alice.store, alice.dev.Serializer());
    auto dist = ab->Create(ctx, name).value();
    auto bb = groups::NewGroupSessionBuilder(bob.store, bob.dev.Serializer());
    (void)bb->Process(ctx, name, dist);
    enc = groups::NewGroupCipher(ab, name, alice.store);
    dec = groups::NewGroupCipher(bb, name, bob.store);
  }
};

void BM_Op_GroupEncrypt(benchmark::State& st) {
  Group g;
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(g.enc->Encrypt(g.ctx, kPlain));
}
BENCHMARK(BM_Op_GroupEncrypt);

void BM_Op_GroupDecrypt(benchmark::State& st) {
  Group g;
  std::vector<protocol::SenderKeyMessage> batch;
  size_t next = 0;
  AllocationCounter allocs(st);
  for (auto _ : st) {
    if (next == batch.size()) {
      allocs.PauseTiming();
      batch.clear();
      for (int i = 0; i < 1000; i++) batch.push_back(*g.enc->Encrypt(g.ctx, kPlain).value());
      next = 0;
      allocs.ResumeTiming();
    }
    auto r = g.dec->Decrypt(g.ctx, batch[next++]);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_Op_GroupDecrypt);

// ---- the session record read ----
//
// The device store reads a peer's session record from its JSON text for
// every message sent or received (when no cache holds it). The record here
// is bob's of alice after a conversation: four ratchet steps each way, so
// its receiver chains, two message keys kept for messages not yet
// received, and one archived state.
std::string ConversationRecord() {
  Pair p(true);
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 2; i++)
      (void)p.a2b->Decrypt(p.ctx, p.Parse(p.b2a->Encrypt(p.ctx, kPlain).value()->Serialize()));
    for (int i = 0; i < 2; i++)
      (void)p.b2a->Decrypt(p.ctx, p.Parse(p.a2b->Encrypt(p.ctx, kPlain).value()->Serialize()));
  }
  (void)p.a2b->Encrypt(p.ctx, kPlain);
  (void)p.a2b->Encrypt(p.ctx, kPlain);
  (void)p.b2a->Decrypt(p.ctx, p.Parse(p.a2b->Encrypt(p.ctx, kPlain).value()->Serialize()));
  auto rec = p.bob.store->LoadSession(p.ctx, p.alice.dev.Address()).value();
  // The archived state a copy of the current one (as after a new session
  // begun over a used one), so both are full.
  auto j = nlohmann::ordered_json::parse(rec->Serialize());
  j["PreviousStates"] = nlohmann::ordered_json::array({j["SessionState"]});
  return j.dump();
}
const std::string& RecordText() {
  static const std::string kText = ConversationRecord();
  return kText;
}

// The whole read: the JSON text into the record object, as the store does.
void BM_Op_ReadSessionRecord(benchmark::State& st) {
  auto ser = serialize::NewProtoBufSerializer();
  const std::string& text = RecordText();
  st.counters["bytes"] = static_cast<double>(text.size());
  AllocationCounter allocs(st);
  for (auto _ : st) {
    auto r = state::record::NewSessionFromBytes(text, ser->Session, ser->State);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Op_ReadSessionRecord);

// Its JSON part: the text into the stored structure.
void BM_Op_ReadSessionRecordJSON(benchmark::State& st) {
  const serialize::JSONSessionSerializer ser;
  const std::string& text = RecordText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(ser.Deserialize(text));
}
BENCHMARK(BM_Op_ReadSessionRecordJSON);

// Not floors: the same JSON part through the library's document tree (the
// reader before the one pass, still the reader of what the pass refuses),
// the library's tree alone, and the library's check of the text without
// building anything (its parse events with nothing done on them).
void BM_Primitive_ReadSessionRecordJSONTree(benchmark::State& st) {
  const std::string& text = RecordText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(serialize::ReadSessionFromTree(text));
}
BENCHMARK(BM_Primitive_ReadSessionRecordJSONTree);
void BM_Primitive_Direct_JSONTree(benchmark::State& st) {
  const std::string& text = RecordText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
BENCHMARK(BM_Primitive_Direct_JSONTree);
void BM_Primitive_Direct_JSONAccept(benchmark::State& st) {
  const std::string& text = RecordText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(nlohmann::ordered_json::accept(text));
}
BENCHMARK(BM_Primitive_Direct_JSONAccept);

// ---- the sender-key record read ----
//
// The device store reads a group sender's record from its JSON text for
// every group message received (and its own for every one sent). The
// record here is bob's of alice's sender key after three messages of which
// only the third arrived: one state with the sender's public signing key,
// its chain key and two message keys kept for the two not yet received.
std::string GroupRecord() {
  Group g;
  std::vector<protocol::SenderKeyMessage> sent;
  for (int i = 0; i < 3; i++) sent.push_back(*g.enc->Encrypt(g.ctx, kPlain).value());
  (void)g.dec->Decrypt(g.ctx, sent.back());
  return g.bob.store->LoadSenderKey(g.ctx, g.name).value()->Serialize();
}
const std::string& SenderKeyText() {
  static const std::string kText = GroupRecord();
  return kText;
}

// The whole read: the JSON text into the record object, as the store does.
void BM_Op_ReadSenderKeyRecord(benchmark::State& st) {
  auto ser = serialize::NewProtoBufSerializer();
  const std::string& text = SenderKeyText();
  st.counters["bytes"] = static_cast<double>(text.size());
  AllocationCounter allocs(st);
  for (auto _ : st) {
    auto r = groups::state::record::NewSenderKeyFromBytes(text, ser->SenderKeyRecord, ser->SenderKeyState);
    if (!r.ok()) st.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Op_ReadSenderKeyRecord);

// Its JSON part: the text into the stored structure.
void BM_Op_ReadSenderKeyRecordJSON(benchmark::State& st) {
  const serialize::JSONSenderKeySessionSerializer ser;
  const std::string& text = SenderKeyText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(ser.Deserialize(text));
}
BENCHMARK(BM_Op_ReadSenderKeyRecordJSON);

// Not a floor: the same JSON part through the library's document tree (the
// reader before the one pass, still the reader of what the pass refuses).
void BM_Primitive_ReadSenderKeyRecordJSONTree(benchmark::State& st) {
  const std::string& text = SenderKeyText();
  AllocationCounter allocs(st);
  for (auto _ : st) benchmark::DoNotOptimize(serialize::ReadSenderKeyFromTree(text));
}
BENCHMARK(BM_Primitive_ReadSenderKeyRecordJSONTree);

}  // namespace

BENCHMARK_MAIN();
