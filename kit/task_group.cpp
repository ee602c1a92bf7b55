#include "kit/task_group.h"

#include <cstdio>
#include <exception>

#include "kit/format.h"

namespace kit {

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
  threads_.emplace(
      id, std::thread([shared = shared_, ctx = ctx_, report = report_, id, name = std::move(name), fn = std::move(fn)] {
        try {
          fn(ctx);
        } catch (const std::exception& e) {
          report(Sprintf("task %s failed: %s", name, e.what()));
        } catch (...) {
          report(Sprintf("task %s failed with an unknown exception", name));
        }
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
  lk.lock();
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> lk(m_);
      for (auto& [id, t] : threads_) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // a task closing its own group: it cannot join itself
        } else {
          all.push_back(std::move(t));
        }
      }
      threads_.clear();
    }
    for (auto& t : all) t.join();
    std::lock_guard<std::mutex> sl(shared_->m);
    shared_->finished.clear();  // every listed thread has been joined or detached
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

}  // namespace kit
