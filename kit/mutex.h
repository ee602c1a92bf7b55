// Locks that clang's thread-safety analysis can follow.
//
// `Mutex` and `SharedMutex` are thin capabilities over std::mutex and
// std::shared_mutex; `MutexLock`, `UniqueLock`, `WriterLock` and
// `ReaderLock` hold them for a scope; `CondVar` waits on a `UniqueLock`.
// With the annotations below a member names the lock that guards it and a
// function the locks it needs:
//
//   class Inbox {
//    public:
//     void Add(Item item) EXCLUDES(mu_) {
//       kit::MutexLock lk(mu_);
//       items_.push_back(std::move(item));
//     }
//
//    private:
//     void pruneLocked() REQUIRES(mu_);
//     kit::Mutex mu_;
//     std::vector<Item> items_ GUARDED_BY(mu_);
//   };
//
// Every clang build compiles with -Wthread-safety as an error, so an access
// without its lock, a call without a lock it requires, or two locks taken
// against their declared order (ACQUIRED_BEFORE / ACQUIRED_AFTER) fails the
// build. Under g++ the annotations are empty and the types cost what the
// standard ones cost.
//
// The analysis does not see into lambdas: a predicate given to
// CondVar::Wait runs with the lock held, but reads of guarded members inside
// it must go through a function marked REQUIRES or follow an explicit
// `mu_.AssertHeld()`.
//
// Thread-safety: as the standard types they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELMO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELMO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELMO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELMO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kit {

class CondVar;
class UniqueLock;

// A plain mutex: not recursive, held by one thread at a time.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock (nothing is checked
  // at run time): for code the analysis cannot follow, such as a lambda
  // that runs under the lock.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// A readers-writer mutex.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { m_.lock(); }
  void Unlock() RELEASE() { m_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { m_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope and may let go of it and take it again inside
// the scope; the lock a CondVar waits with.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() ACQUIRE() { lk_.lock(); }
  void Unlock() RELEASE() { lk_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex for its scope, alone.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for its scope, beside other readers.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a UniqueLock. A wait lets go of the lock while
// it sleeps and holds it again when it returns.
class CondVar {
 public:
  void Wait(UniqueLock& lk) { cv_.wait(lk.lk_); }
  template <class Pred>
  void Wait(UniqueLock& lk, Pred pred) {
    cv_.wait(lk.lk_, std::move(pred));
  }
  // False when `until` passed with `pred` still false.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(UniqueLock& lk, const std::chrono::time_point<Clock, Duration>& until, Pred pred) {
    return cv_.wait_until(lk.lk_, until, std::move(pred));
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(UniqueLock& lk, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv_.wait_for(lk.lk_, d, std::move(pred));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kit
