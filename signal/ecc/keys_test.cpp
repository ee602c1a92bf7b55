#include "signal/ecc/keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "kit/format.h"

namespace signal_protocol::ecc {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DecodePoint, Cases) {
  std::string key32(32, '\0');
  for (int i = 0; i < 32; i++) key32[i] = static_cast<char>(i + 1);

  auto full = DecodePoint("\x05" + key32);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ((*full)->PublicKey(), KeyFromBytes(key32));

  auto short_key = DecodePoint("\x05" + key32.substr(0, 31));
  ASSERT_TRUE(short_key.ok());
  KeyBytes want = KeyFromBytes(key32);
  want[31] = 0;
  EXPECT_EQ((*short_key)->PublicKey(), want);

  auto bad = DecodePoint("\x07" + key32);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(kit::Is(bad.error(), ErrBadKeyType));
  EXPECT_EQ(bad.error().text(), "bad key type 7");

  auto empty = DecodePoint("");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(kit::Is(empty.error(), ErrBadKeyType));
}

TEST(DjbECPublicKey, SerializeRoundTrip) {
  KeyBytes raw{};
  raw.fill(0xAB);
  DjbECPublicKey key(raw);
  std::string ser = key.Serialize();
  ASSERT_EQ(ser.size(), 33u);
  EXPECT_EQ(ser[0], '\x05');
  auto back = DecodePoint(ser);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)->PublicKey(), raw);
  EXPECT_EQ((*back)->Type(), 5);
}

TEST(GenerateKeyPair, ClampedAndReplayable) {
  for (int round = 0; round < 16; round++) {
    std::string seed(32, static_cast<char>(round * 17 + 255));
    kit::ReplayRandom a(seed), b(seed);
    ECKeyPair p1 = GenerateKeyPair(a), p2 = GenerateKeyPair(b);
    KeyBytes priv = p1.PrivateKey()->Serialize();
    EXPECT_EQ(priv[0] % 8, 0);
    EXPECT_GE(priv[31], 64);
    EXPECT_LE(priv[31], 127);
    EXPECT_EQ(p1.PublicKey()->PublicKey(), p2.PublicKey()->PublicKey());
    EXPECT_EQ(p1.PublicKey()->PublicKey(), PublicFromPrivate(priv));
  }
  (void)Bytes;
}

// Bytes that differ from byte to byte, so that a value copied in part
// matches neither it nor another whole value.
KeyBytes Pattern(int seed) {
  KeyBytes k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed + 7 * i + 1);
  return k;
}

// A compute that counts its calls.
auto Counting(std::atomic<int>& calls, const KeyBytes& value) {
  return [&calls, value] {
    calls.fetch_add(1);
    return value;
  };
}

TEST(KeptKeyBytes, ComputesOnceAndCopiesTakeTheBytesAlong) {
  const KeyBytes value = Pattern(1), other = Pattern(2);
  std::atomic<int> calls{0}, copy_calls{0}, unready_calls{0};
  KeptKeyBytes kept;
  const KeyBytes& first = kept.Get(Counting(calls, value));
  const KeyBytes& second = kept.Get(Counting(calls, other));
  EXPECT_EQ(first, value);
  EXPECT_EQ(second, value);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(calls.load(), 1);

  // A copy of a ready object has the bytes and computes nothing.
  KeptKeyBytes ready_copy(kept);
  EXPECT_EQ(ready_copy.Get(Counting(copy_calls, other)), value);
  EXPECT_EQ(copy_calls.load(), 0);

  // A copy of an object not yet ready computes on its own first use; the
  // object it was copied from still computes once on its own.
  KeptKeyBytes unready;
  KeptKeyBytes unready_copy(unready);
  EXPECT_EQ(unready_copy.Get(Counting(copy_calls, other)), other);
  EXPECT_EQ(copy_calls.load(), 1);
  EXPECT_EQ(unready.Get(Counting(unready_calls, value)), value);
  EXPECT_EQ(unready_calls.load(), 1);
  EXPECT_EQ(unready_copy.Get(Counting(copy_calls, value)), other);
  EXPECT_EQ(copy_calls.load(), 1);
  EXPECT_EQ(calls.load(), 1);
}

TEST(KeptKeyBytes, ManyThreadsAtOnceComputeOnce) {
  constexpr int kThreads = 8;
  const KeyBytes value = Pattern(3);
  for (int round = 0; round < 20; round++) {
    KeptKeyBytes kept;
    std::atomic<int> calls{0}, entered{0};
    // The computing thread holds on until every thread has come to Get, so
    // the others ask while it computes.
    auto compute = [&] {
      calls.fetch_add(1);
      while (entered.load() < kThreads) std::this_thread::yield();
      return value;
    };
    std::vector<KeyBytes> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        entered.fetch_add(1);
        got[t] = kept.Get(compute);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(calls.load(), 1) << round;
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(got[t], value) << round << "/" << t;
  }
}

TEST(KeptKeyBytes, CopiesWhileAnotherThreadComputes) {
  const KeyBytes value = Pattern(4), marker = Pattern(5);
  // Copies taken while the first Get is inside its compute have nothing
  // kept: each computes on its own use.
  {
    KeptKeyBytes kept;
    std::atomic<bool> inside{false}, release{false};
    std::atomic<int> calls{0}, copy_calls{0};
    std::thread computing([&] {
      (void)kept.Get([&] {
        inside.store(true);
        while (!release.load()) std::this_thread::yield();
        calls.fetch_add(1);
        return value;
      });
    });
    while (!inside.load()) std::this_thread::yield();
    for (int n = 0; n < 100; n++) {
      KeptKeyBytes copy(kept);
      EXPECT_EQ(copy.Get(Counting(copy_calls, marker)), marker) << n;
    }
    release.store(true);
    computing.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(copy_calls.load(), 100);
    KeptKeyBytes after(kept);
    EXPECT_EQ(after.Get(Counting(copy_calls, marker)), value);
    EXPECT_EQ(copy_calls.load(), 100);
  }
  // Copies taken in a loop while the first Get runs: each has either
  // nothing kept (and computes the marker) or the whole value.
  for (int round = 0; round < 20; round++) {
    KeptKeyBytes kept;
    std::atomic<int> calls{0}, copy_calls{0}, torn{0};
    std::latch start(2);
    std::thread computing([&] {
      start.arrive_and_wait();
      EXPECT_EQ(kept.Get(Counting(calls, value)), value);
    });
    std::thread copying([&] {
      start.arrive_and_wait();
      for (int n = 0; n < 200; n++) {
        KeptKeyBytes copy(kept);
        const KeyBytes& got = copy.Get(Counting(copy_calls, marker));
        if (got != marker && got != value) torn.fetch_add(1);
      }
    });
    computing.join();
    copying.join();
    EXPECT_EQ(calls.load(), 1) << round;
    EXPECT_EQ(torn.load(), 0) << round;
    EXPECT_LE(copy_calls.load(), 200) << round;
  }
}

}  // namespace
}  // namespace signal_protocol::ecc
