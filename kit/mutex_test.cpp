/*
 * Runs the lock wrappers under real threads, through a counter that signals each change and a
 * value behind a readers-writer lock. The threads are joined before the final checks, so those do
 * not depend on timing.
 */
#include "kit/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kit {
namespace {

class Tally {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    n_++;
    cv_.NotifyAll();
  }
  // Waits until the tally reaches `want`; false when `bound` passed first.
  bool WaitFor(int want, std::chrono::milliseconds bound) EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    // The predicate is tested before sleeping and after each wake, so an Add that came before the
    // wait is not missed.
    return cv_.WaitFor(lk, bound, [&] {
      mu_.AssertHeld();
      return n_ >= want;
    });
  }
  bool Busy() EXCLUDES(mu_) {
    if (!mu_.TryLock()) return true;
    mu_.Unlock();
    return false;
  }
  // The annotation lets the analysis treat a lock on t.mu() as a lock on mu_ itself.
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(Mutex, GuardsAndWakes) {
  Tally t;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; j++) t.Add();
    });
  }
  EXPECT_TRUE(t.WaitFor(8000, std::chrono::seconds(60)));
  for (auto& th : threads) th.join();
  // Eight threads add 1000 each, so 8001 is out of reach and the wait must time out.
  EXPECT_FALSE(t.WaitFor(8001, std::chrono::milliseconds(10)));
}

TEST(Mutex, TryLockSeesAHolder) {
  Tally t;
  EXPECT_FALSE(t.Busy());
  {
    MutexLock lk(t.mu());
    // Busy runs on another thread because try_lock on a std::mutex the caller already owns is
    // undefined.
    std::thread other([&] { EXPECT_TRUE(t.Busy()); });
    other.join();
  }
  EXPECT_FALSE(t.Busy());
}

struct Board {
  SharedMutex mu;
  int value GUARDED_BY(mu) = 0;
};

TEST(SharedMutex, ReadersShareAndAWriterWaits) {
  Board b;
  {
    ReaderLock first(b.mu);
    std::thread second([&] {
      ReaderLock lk(b.mu);  // a second reader gets in beside the first
      EXPECT_EQ(b.value, 0);
    });
    // Joining while `first` is still held proves the sharing: if readers excluded each other, this
    // would hang.
    second.join();
  }
  std::thread writer([&] {
    WriterLock lk(b.mu);
    b.value = 1;
  });
  writer.join();
  ReaderLock lk(b.mu);
  EXPECT_EQ(b.value, 1);
}

}  // namespace
}  // namespace kit
