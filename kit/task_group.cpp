#include "kit/task_group.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>

#include "kit/event.h"
#include "kit/format.h"

namespace kit {

namespace {

// The process's account of task threads, and the reaper: the one thread that
// joins the threads whose group could not (a task that destroyed or closed
// its own group). It starts with the first such thread and ends in
// JoinOrphans, or when the process exits.
class Reaper {
 public:
  void Started() {
    std::lock_guard<std::mutex> lk(m_);
    live_++;
  }

  void Joined(size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lk(m_);
    live_ -= n;
    cv_.notify_all();
  }

  void HandOver(std::thread t) {
    std::lock_guard<std::mutex> lk(m_);
    orphans_.push_back(std::move(t));
    if (!running_) {
      running_ = true;
      if (!exit_hook_) {
        exit_hook_ = true;
        // Registered after the libraries this process had set up by now, so
        // it runs before their exit-time cleanup.
        std::atexit([] { Get().StopAtExit(); });
      }
      thread_ = std::thread([this] { Run(); });
    }
    cv_.notify_all();
  }

  Error JoinAll(const Context& ctx) {
    Subscription sub = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(m_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return live_ == 0 || ctx.IsDone(); });
    if (live_ != 0) return ctx.Err();
    Stop(lk);
    return {};
  }

  size_t Live() {
    std::lock_guard<std::mutex> lk(m_);
    return live_;
  }

  static Reaper& Get() {
    static auto* r = new Reaper();  // never destroyed: task threads may use it until the very end
    return *r;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return !orphans_.empty() || stopping_; });
      if (orphans_.empty()) return;
      std::thread t = std::move(orphans_.front());
      orphans_.pop_front();
      lk.unlock();
      t.join();  // the task is past its owner's destruction; it returns shortly
      lk.lock();
      live_--;
      cv_.notify_all();
    }
  }

  // Joins the reaper once it has joined every orphan handed to it.
  void Stop(std::unique_lock<std::mutex>& lk) {
    if (!running_) return;
    running_ = false;
    stopping_ = true;
    std::thread t = std::move(thread_);
    cv_.notify_all();
    lk.unlock();
    t.join();
    lk.lock();
    stopping_ = false;
  }

  void StopAtExit() {
    std::unique_lock<std::mutex> lk(m_);
    Stop(lk);
  }

  std::mutex m_;
  std::condition_variable cv_;
  size_t live_ = 0;
  std::deque<std::thread> orphans_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool exit_hook_ = false;
};

}  // namespace

TaskGroup::TaskGroup(const Context& parent, Report report) : report_(std::move(report)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  if (!report_) {
    report_ = [](std::string_view msg) { std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data()); };
  }
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::string name, std::function<void(const Context&)> fn) {
  std::unique_lock<std::mutex> lk(m_);
  if (closed_) return false;
  Reap(lk);
  uint64_t id = ++next_id_;
  Reaper::Get().Started();
  threads_.emplace(id, std::thread([shared = shared_, ctx = ctx_, report = report_, id, name = std::move(name),
                                    fn = std::move(fn)]() mutable {
                     try {
                       fn(ctx);
                     } catch (const std::exception& e) {
                       report(Sprintf("task %s failed: %s", name, e.what()));
                     } catch (...) {
                       report(Sprintf("task %s failed with an unknown exception", name));
                     }
                     // The captures go now, on this task: an owner they hold
                     // is destroyed before the task counts as finished.
                     fn = nullptr;
                     std::lock_guard<std::mutex> done(shared->m);
                     shared->finished.push_back(id);
                   }));
  return true;
}

void TaskGroup::Reap(std::unique_lock<std::mutex>& lk) {
  std::vector<std::thread> done;
  std::vector<uint64_t> finished;
  {
    std::lock_guard<std::mutex> sl(shared_->m);
    finished.swap(shared_->finished);
  }
  for (uint64_t id : finished) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  lk.unlock();
  for (auto& t : done) t.join();  // each has finished or is about to
  Reaper::Get().Joined(done.size());
  lk.lock();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& [id, t] : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
          // A task closing its own group cannot join itself.
          Reaper::Get().HandOver(std::move(t));
        } else {
          all.push_back(std::move(t));
        }
      }
      threads_.clear();
    }
    for (auto& t : all) t.join();
    Reaper::Get().Joined(all.size());
    std::lock_guard<std::mutex> sl(shared_->m);
    shared_->finished.clear();  // every listed thread has been joined or handed over
    if (all.empty()) return;
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
  }
  cancel_();
  JoinAll();
}

void TaskGroup::Wait() { JoinAll(); }

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lk(m_);
  std::lock_guard<std::mutex> sl(shared_->m);
  size_t done = 0;
  for (uint64_t id : shared_->finished) done += threads_.count(id);
  return threads_.size() - done;
}

Error JoinOrphans(const Context& ctx) { return Reaper::Get().JoinAll(ctx); }

size_t LiveTaskThreads() { return Reaper::Get().Live(); }

}  // namespace kit
