#include "kit/clock.h"

#include <chrono>
#include <thread>

#include "kit/context.h"

namespace kit {

namespace {

// One timer thread for the real clock. Entries are ordered by their
// steady-clock due time.
class RealTimers {
 public:
  using Steady = std::chrono::steady_clock;

  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(m_);
    uint64_t id = ++seq_;
    auto due = Steady::now() + d.chrono();
    queue_.emplace(std::make_pair(due, id), std::move(fn));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(m_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (it->first.first > Steady::now()) {
        // A copy: the entry may be removed (and freed) while this waits.
        const Steady::time_point due = it->first.first;
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t seq_ = 0;
  std::map<std::pair<Steady::time_point, uint64_t>, std::function<void()>> queue_;
};

RealTimers& Timers() {
  static auto* t = new RealTimers();  // never destroyed: its thread outlives static destruction
  return *t;
}

class RealTimer : public Timer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override { return Timers().Remove(id_); }

 private:
  uint64_t id_;
};

class SystemClock : public Clock {
 public:
  Time Now() override { return Time::SystemNow(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(Timers().Add(d, std::move(fn)));
  }
};

}  // namespace

Error Clock::Sleep(const Context& ctx, Duration d) {
  if (Error e = ctx.Err()) return e;
  Event woke;
  auto timer = AfterFunc(d, [&woke] { woke.Set(); });
  Error e = woke.Wait(ctx);
  timer->Stop();
  return e;
}

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> kClock = std::make_shared<SystemClock>();
  return kClock;
}

class FakeClock::FakeTimer : public Timer {
 public:
  FakeTimer(FakeClock* c, std::pair<Time, uint64_t> key) : c_(c), key_(key) {}
  bool Stop() override {
    std::lock_guard<std::mutex> lk(c_->m_);
    bool removed = c_->timers_.erase(key_) > 0;
    c_->cv_.notify_all();
    return removed;
  }

 private:
  FakeClock* c_;
  std::pair<Time, uint64_t> key_;
};

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lk(m_);
  return now_;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::pair<Time, uint64_t> key;
  {
    std::lock_guard<std::mutex> lk(m_);
    key = {now_.Add(d < Duration() ? Duration() : d), ++seq_};
    if (d <= Duration()) {
      // Due now: run without registering.
      key.second = 0;
    } else {
      timers_.emplace(key, Entry{std::move(fn)});
      cv_.notify_all();
    }
  }
  if (key.second == 0) fn();
  return std::make_unique<FakeTimer>(this, key);
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard<std::mutex> lk(m_);
    target = now_.Add(d);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(m_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first.After(target)) {
        now_ = target;
        cv_.notify_all();
        return;
      }
      if (it->first.first.After(now_)) now_ = it->first.first;
      fn = std::move(it->second.fn);
      timers_.erase(it);
      cv_.notify_all();
    }
    fn();
  }
}

size_t FakeClock::PendingTimers() {
  std::lock_guard<std::mutex> lk(m_);
  return timers_.size();
}

std::optional<Duration> FakeClock::NextTimerIn() {
  std::lock_guard<std::mutex> lk(m_);
  if (timers_.empty()) return std::nullopt;
  const Time due = timers_.begin()->first.first;
  return due.After(now_) ? due.Sub(now_) : Duration();
}

bool FakeClock::WaitForTimers(size_t n, Duration real_timeout) {
  std::unique_lock<std::mutex> lk(m_);
  return cv_.wait_for(lk, real_timeout.chrono(), [&] { return timers_.size() >= n; });
}

}  // namespace kit
