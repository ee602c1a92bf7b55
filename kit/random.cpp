/*
 * Implements the byte sources and the number generators built on them. Bytes and Uint32 draw
 * through the virtual Fill, so replayed or recorded bytes reach them the same way as secure ones.
 * The general generator takes its seed from the secure source once and then runs on its own state.
 * The replaying, recording and seeded sources each guard their state with a mutex.
 */
#include "kit/random.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kit {

namespace {

class SodiumRandom : public RandomSource {
 public:
  SodiumRandom() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
      std::fputs("fatal: the secure random source could not be initialised\n", stderr);
      std::abort();
    }
  }
  void Fill(std::span<uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

std::string RandomSource::Bytes(size_t n) {
  std::string s(n, '\0');
  Fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  return s;
}

uint32_t RandomSource::Uint32() {
  uint8_t b[4];
  Fill(b);
  // The first byte is the highest: 01 02 03 04 gives 0x01020304 on any machine, which keeps
  // replays portable.
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

std::shared_ptr<RandomSource> SecureRandom() {
  static const std::shared_ptr<RandomSource> kSrc = std::make_shared<SodiumRandom>();
  return kSrc;
}

void ReplayRandom::Fill(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lk(m_);
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + out.size() could.
  if (bytes_.size() - pos_ < out.size()) {
    std::fprintf(stderr, "fatal: replayed random bytes exhausted (%zu wanted, %zu left)\n", out.size(),
                 bytes_.size() - pos_);
    std::abort();
  }
  std::copy_n(bytes_.data() + pos_, out.size(), out.data());
  pos_ += out.size();
}

size_t ReplayRandom::Remaining() {
  std::lock_guard<std::mutex> lk(m_);
  return bytes_.size() - pos_;
}

void RecordingRandom::Fill(std::span<uint8_t> out) {
  inner_->Fill(out);
  std::lock_guard<std::mutex> lk(m_);
  recorded_.append(reinterpret_cast<const char*>(out.data()), out.size());
}

std::string RecordingRandom::Recorded() {
  std::lock_guard<std::mutex> lk(m_);
  return recorded_;
}

uint64_t Rng::Uint64n(uint64_t n) {
  if (n == 0) std::abort();
  // Rejection sampling keeps the result uniform.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // The limit is a multiple of n, so each remainder is equally likely below it. For n = 10,
  // UINT64_MAX % 10 is 5, and the top 6 of the 2^64 values are drawn again.
  for (;;) {
    uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

Duration Rng::DurationBetween(Duration lo, Duration hi) {
  // An empty or reversed range gives lo, which also keeps Uint64n from aborting on 0.
  if (hi <= lo) return lo;
  return lo + Duration(static_cast<int64_t>(Uint64n(static_cast<uint64_t>((hi - lo).Nanoseconds()))));
}

uint64_t SeededRng::Uint64() {
  std::lock_guard<std::mutex> lk(m_);
  return gen_();
}

std::shared_ptr<Rng> GlobalRng() {
  static const std::shared_ptr<Rng> kRng = [] {
    uint8_t seed[8];
    SecureRandom()->Fill(seed);
    uint64_t s = 0;
    // Folds the 8 bytes into one seed, the first byte ending up highest.
    for (uint8_t b : seed) s = s << 8 | b;
    return std::make_shared<SeededRng>(s);
  }();
  return kRng;
}

}  // namespace kit
