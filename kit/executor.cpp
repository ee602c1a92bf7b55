#include "kit/executor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "kit/format.h"

namespace kit {

// What the workers share with the executor: a worker that outlives it (one
// whose task destroyed it) still finds its queue.
struct Executor::State {
  struct Item {
    bool keyed = false;
    std::string key;
    std::string name;
    Task fn;
  };

  std::mutex m;
  std::condition_variable work;   // a task was queued, or the executor closed
  std::condition_variable quiet;  // nothing queued or running
  std::deque<Item> runnable;
  // A key is here while a task of it is runnable or running; its deque holds
  // the later tasks of that key, in order.
  std::unordered_map<std::string, std::deque<Item>> keys;
  size_t backlog = 0;  // tasks in the deques of `keys`
  size_t threads = 0;
  size_t idle = 0;
  size_t running = 0;
  bool closed = false;
  size_t workers = 1;
  size_t max_workers = 1;
  Duration surplus_idle;
  TaskGroup::Report report;
};

Executor::Executor(const Context& parent, ExecutorOptions options)
    : state_(std::make_shared<State>()), workers_(parent, options.report) {
  state_->workers = std::max<size_t>(options.workers, 1);
  state_->max_workers = std::max(options.max_workers, state_->workers);
  state_->surplus_idle = options.surplus_idle;
  state_->report = std::move(options.report);
  if (!state_->report) {
    state_->report = [](std::string_view msg) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
    };
  }
}

Executor::~Executor() { Close(); }

bool Executor::Submit(std::string name, Task fn) { return Enqueue(false, {}, std::move(name), std::move(fn)); }

bool Executor::SubmitKeyed(std::string key, std::string name, Task fn) {
  return Enqueue(true, std::move(key), std::move(name), std::move(fn));
}

bool Executor::Enqueue(bool keyed, std::string key, std::string name, Task fn) {
  State& st = *state_;
  // Declared before the lock: a refused task's captures are destroyed after
  // it is released.
  State::Item item{keyed, std::move(key), std::move(name), std::move(fn)};
  std::lock_guard<std::mutex> lk(st.m);
  if (st.closed) return false;
  if (keyed) {
    auto [it, fresh] = st.keys.try_emplace(item.key);
    if (!fresh) {
      it->second.push_back(std::move(item));
      st.backlog++;
      return true;  // the task ahead of it passes it on when it ends
    }
  }
  st.runnable.push_back(std::move(item));
  if (st.runnable.size() > st.idle && st.threads < st.max_workers) {
    // Started under the lock, so Close (which marks the executor closed
    // under it first) cannot refuse the new worker.
    st.threads++;
    if (!workers_.Go("executor worker", [st = state_](const Context& ctx) { Work(st, ctx); })) st.threads--;
  }
  if (st.idle > 0) st.work.notify_one();
  return true;
}

void Executor::Work(const std::shared_ptr<State>& shared, const Context& ctx) {
  State& st = *shared;
  // While this worker is one above `workers` and idle: the timer that ends
  // it, and the flag the timer sets (guarded by st.m). Timers are made and
  // stopped outside the lock (a clock may run a callback at once, on the
  // calling thread).
  std::unique_ptr<Timer> timer;
  std::shared_ptr<bool> expired;
  auto disarm = [&] {
    if (timer) timer->Stop();
    timer.reset();
    expired.reset();
  };
  std::unique_lock<std::mutex> lk(st.m);
  for (;;) {
    if (!st.runnable.empty()) {
      State::Item item = std::move(st.runnable.front());
      st.runnable.pop_front();
      st.running++;
      lk.unlock();
      disarm();
      try {
        item.fn(ctx);
      } catch (const std::exception& e) {
        st.report(Sprintf("task %s failed: %s", item.name, e.what()));
      } catch (...) {
        st.report(Sprintf("task %s failed with an unknown exception", item.name));
      }
      // The captures go outside the lock: an owner they hold may close the
      // executor on its way out.
      item.fn = nullptr;
      lk.lock();
      st.running--;
      if (item.keyed) {
        auto it = st.keys.find(item.key);
        if (it->second.empty()) {
          st.keys.erase(it);
        } else {
          st.runnable.push_back(std::move(it->second.front()));
          it->second.pop_front();
          st.backlog--;
        }
      }
      if (st.runnable.empty() && st.running == 0) st.quiet.notify_all();
      continue;
    }
    if (st.closed) break;
    if (st.threads > st.workers) {
      if (expired && *expired) break;
      if (!expired) {
        lk.unlock();
        expired = std::make_shared<bool>(false);
        timer = ctx.clock()->AfterFunc(st.surplus_idle, [shared, flag = expired] {
          std::lock_guard<std::mutex> lk(shared->m);
          *flag = true;
          shared->work.notify_all();
        });
        lk.lock();
        continue;  // the queue may have changed meanwhile
      }
    }
    st.idle++;
    st.work.wait(lk);
    st.idle--;
  }
  st.threads--;
  lk.unlock();
  disarm();
}

void Executor::Close() {
  {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->closed = true;
    state_->work.notify_all();
  }
  workers_.Close();
}

void Executor::Wait() {
  std::unique_lock<std::mutex> lk(state_->m);
  state_->quiet.wait(lk, [&] { return state_->runnable.empty() && state_->running == 0 && state_->backlog == 0; });
}

size_t Executor::Threads() {
  std::lock_guard<std::mutex> lk(state_->m);
  return state_->threads;
}

size_t Executor::Queued() {
  std::lock_guard<std::mutex> lk(state_->m);
  return state_->runnable.size() + state_->backlog;
}

}  // namespace kit
