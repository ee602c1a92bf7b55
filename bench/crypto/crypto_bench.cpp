// kit/crypto's PBKDF2 and AES-CTR beside the same work done straight on
// OpenSSL the way a caller would without the wrapper (a library call per
// derivation, a fresh cipher context per counter-mode call): the phone-code
// pairing's link key (131072 rounds) and the unwrap of its 32-byte key.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kit/crypto/crypto.h"

namespace {

const std::string kCode = "ABCD1234";
const std::string kSalt(32, 's');
const std::string kKey(32, 'k');
const std::string kIV(16, 'i');
const std::string kData(32, 'd');
constexpr uint32_t kRounds = 131072;

void BM_Pbkdf2_Kit(benchmark::State& state) {
  for (auto _ : state) {
    auto key = kit::crypto::Pbkdf2HmacSha256(kCode, kSalt, kRounds, 32);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2_Kit)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2_Peer(benchmark::State& state) {
  std::string out(32, '\0');
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(kCode.data(), static_cast<int>(kCode.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()), kRounds,
                          EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data())) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_Peer)->Unit(benchmark::kMillisecond);

void BM_AesCtr32_Kit(benchmark::State& state) {
  std::string out(kData.size(), '\0');
  for (auto _ : state) {
    if (kit::crypto::AesCtr(kKey, kIV, kData.data(), kData.size(), out.data())) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AesCtr32_Kit);

void BM_AesCtr32_Peer(benchmark::State& state) {
  std::string out(kData.size(), '\0');
  for (auto _ : state) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()),
                           reinterpret_cast<const unsigned char*>(kIV.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(kData.data()), static_cast<int>(kData.size())) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AesCtr32_Peer);

}  // namespace

BENCHMARK_MAIN();
