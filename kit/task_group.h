// TaskGroup: the threads an object starts, tied to its lifetime.
//
// The owner creates a TaskGroup under its context; Go starts a task on a new
// thread with the group's context. Close cancels that context and joins every
// task (the destructor closes too). A task that calls Close on its own group
// is not joined by that call; the others are. What escapes a task (an
// exception) is caught at the task's root and reported, never terminating
// the process. Objects a task reaches should be held by shared_ptr.
//
// Thread-safe. Finished threads are reaped as new tasks start.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/context.h"

namespace kit {

class TaskGroup {
 public:
  using Report = std::function<void(std::string_view message)>;

  // `report` receives one line per escaped exception; by default it goes to
  // standard error.
  explicit TaskGroup(const Context& parent = Background(), Report report = nullptr);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }

  // Starts `fn`; returns false (and does not run it) after Close.
  bool Go(std::string name, std::function<void(const Context&)> fn);
  // Cancels the group's context and joins all tasks.
  void Close();
  // Joins all tasks without cancelling.
  void Wait();
  size_t Running();

 private:
  // What the threads share with the group; a task that outlives the group
  // (one that closed its own group) still finds it.
  struct Shared {
    std::mutex m;
    std::vector<uint64_t> finished;
  };
  void Reap(std::unique_lock<std::mutex>& lk);
  void JoinAll();

  Context ctx_;
  CancelFunc cancel_;
  Report report_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex m_;
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> threads_;
};

}  // namespace kit
