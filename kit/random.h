// Random sources, injected wherever randomness is drawn.
//
// RandomSource gives bytes. SecureRandom() is the process's secure source
// (libsodium); a failure of it aborts. Tests replace it with ReplayRandom,
// which hands out recorded bytes in order, and RecordingRandom, which keeps a
// copy of everything drawn through it, so whole exchanges can be replayed
// byte for byte.
//
// Rng is the general-purpose generator (registration IDs, jitter, backoff);
// SeededRng makes it reproducible. All sources are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <string_view>

#include "kit/duration.h"

namespace kit {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(std::span<uint8_t> out) = 0;

  std::string Bytes(size_t n);
  uint32_t Uint32();
};

// The process-wide secure source (libsodium's randombytes).
std::shared_ptr<RandomSource> SecureRandom();

// Hands out the given bytes in order; aborts when asked for more than it has.
class ReplayRandom : public RandomSource {
 public:
  explicit ReplayRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  void Fill(std::span<uint8_t> out) override;
  size_t Remaining();

 private:
  std::mutex m_;
  std::string bytes_;
  size_t pos_ = 0;
};

// Draws from `inner` and keeps a copy of every byte drawn.
class RecordingRandom : public RandomSource {
 public:
  explicit RecordingRandom(std::shared_ptr<RandomSource> inner) : inner_(std::move(inner)) {}
  void Fill(std::span<uint8_t> out) override;
  std::string Recorded();

 private:
  std::shared_ptr<RandomSource> inner_;
  std::mutex m_;
  std::string recorded_;
};

class Rng {
 public:
  virtual ~Rng() = default;
  virtual uint64_t Uint64() = 0;

  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  // Uniform in [0, n); n must be positive.
  uint64_t Uint64n(uint64_t n);
  int64_t Int63n(int64_t n) { return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n))); }
  // Uniform in [0, 1).
  double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi).
  Duration DurationBetween(Duration lo, Duration hi);
};

class SeededRng : public Rng {
 public:
  explicit SeededRng(uint64_t seed) : gen_(seed) {}
  uint64_t Uint64() override;

 private:
  std::mutex m_;
  std::mt19937_64 gen_;
};

// The process-wide general-purpose generator, seeded from SecureRandom().
std::shared_ptr<Rng> GlobalRng();

}  // namespace kit
