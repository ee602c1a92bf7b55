/*
 * Checks that recorded draws replay exactly and that equal seeds give equal, in-range numbers.
 */
#include "kit/random.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(Random, RecordedBytesReplayInOrder) {
  auto rec = std::make_shared<RecordingRandom>(SecureRandom());
  std::string a = rec->Bytes(32);
  uint32_t b = rec->Uint32();
  ReplayRandom replay(rec->Recorded());
  EXPECT_EQ(replay.Bytes(32), a);
  EXPECT_EQ(replay.Uint32(), b);
  // The draws took 32 + 4 = 36 bytes, the whole recording, so one more byte must abort.
  EXPECT_EQ(replay.Remaining(), 0u);
  EXPECT_DEATH(replay.Bytes(1), "exhausted");
}

TEST(Random, SeededGeneratorIsReproducibleAndInRange) {
  SeededRng a(7), b(7);
  for (int i = 0; i < 100; i++) {
    uint64_t v = a.Uint64n(10);
    EXPECT_EQ(v, b.Uint64n(10));
    EXPECT_LT(v, 10u);
    Duration d = a.DurationBetween(20 * kSecond, 30 * kSecond);
    // The result is dropped; b only has to make the same draws as a to stay in step.
    b.DurationBetween(20 * kSecond, 30 * kSecond);
    EXPECT_GE(d, 20 * kSecond);
    EXPECT_LT(d, 30 * kSecond);
    double f = a.Float64();
    b.Float64();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
  EXPECT_NE(SecureRandom()->Bytes(16), SecureRandom()->Bytes(16));
}

}  // namespace
}  // namespace kit
