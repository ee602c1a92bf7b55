/*
 * Turns events, contexts and timers into flags that one task waits on. Each case gets an index
 * from Add, and its callback calls Mark, which sets the flag and wakes Wait. Callbacks share
 * ownership of State, so one that runs late still finds it alive. A flag stays set after Wait
 * returns it, until StopTimer or ResetTimer clears it.
 */
#include "kit/select.h"

namespace kit {

Select::~Select() {
  for (auto& t : timers_) {
    if (t) t->Stop();
  }
  subs_.clear();  // waits for callbacks that are running
}

int Select::Add() {
  std::lock_guard<std::mutex> lk(st_->m);
  st_->ready.push_back(false);
  st_->generation.push_back(0);
  // timers_ grows with the two State vectors, so one index fits all three.
  timers_.emplace_back();
  return static_cast<int>(st_->ready.size()) - 1;
}

void Select::Mark(const std::shared_ptr<State>& st, int index, uint64_t generation) {
  std::lock_guard<std::mutex> lk(st->m);
  if (st->generation[index] != generation) return;  // a timer that was re-armed or stopped since
  st->ready[index] = true;
  st->cv.notify_all();
}

int Select::Event(const kit::Event& event) {
  int i = Add();
  subs_.push_back(event.OnSet([st = st_, i] { Mark(st, i, 0); }));
  return i;
}

int Select::Context(const kit::Context& ctx) {
  int i = Add();
  subs_.push_back(ctx.OnDone([st = st_, i] { Mark(st, i, 0); }));
  return i;
}

int Select::Timer(kit::Duration d) {
  int i = Add();
  ResetTimer(i, d);
  return i;
}

void Select::ResetTimer(int index, kit::Duration d) {
  StopTimer(index);
  uint64_t gen;
  {
    std::lock_guard<std::mutex> lk(st_->m);
    gen = st_->generation[index];
  }
  // The mutex is free again here, since Mark takes it and would block if the callback ran inside
  // AfterFunc.
  timers_[index] = clock_->AfterFunc(d, [st = st_, index, gen] { Mark(st, index, gen); });
}

void Select::StopTimer(int index) {
  if (timers_[index]) timers_[index]->Stop();
  timers_[index].reset();
  // A callback that slips past Stop either marks before this block, and is cleared here, or comes
  // after it and fails the generation check.
  std::lock_guard<std::mutex> lk(st_->m);
  st_->generation[index]++;
  st_->ready[index] = false;
}

int Select::Poll() {
  std::lock_guard<std::mutex> lk(st_->m);
  for (size_t i = 0; i < st_->ready.size(); i++) {
    if (st_->ready[i]) return static_cast<int>(i);
  }
  return -1;
}

int Select::Wait() {
  std::unique_lock<std::mutex> lk(st_->m);
  for (;;) {
    for (size_t i = 0; i < st_->ready.size(); i++) {
      if (st_->ready[i]) return static_cast<int>(i);
    }
    st_->cv.wait(lk);
  }
}

}  // namespace kit
