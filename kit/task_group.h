// TaskGroup: the threads an object starts, tied to its lifetime.
//
// The owner creates a TaskGroup under its context; Go starts a task on a new
// thread with the group's context. Close cancels that context and joins every
// task (the destructor closes too). What escapes a task (an exception) is
// caught at the task's root and reported, never terminating the process.
//
// The rule of ownership (every object that starts threads follows it):
//
//   1. Every thread an object starts is a task of a TaskGroup, and the
//      group is a member of the object whose lifetime the task shares (its
//      owner). Nothing detaches a task's thread. (The real clock's timer
//      thread belongs to the process, not to an object, and lives as long.)
//   2. Closing or destroying the owner joins every task it started, before
//      the owner's other members go away (declare the group last, so it is
//      destroyed first, or close it first thing in the destructor).
//   3. Objects a task reaches are held by shared_ptr, so a task may hold its
//      own owner. When a task drops the owner's last reference (or closes
//      its own group), the owner's destruction runs on that task's thread,
//      which cannot join itself: the group joins every other task and hands
//      this one's thread to the process's reaper, which joins it once the
//      task has returned. No thread is ever left unjoined.
//   4. The end of main (and of every test program) calls JoinOrphans after
//      the last owner is gone: it waits for the tasks still winding down and
//      for the reaper, so no thread of ours runs while the process exits
//      (where it would race with the libraries' exit-time cleanup).
//
// A task's captures are destroyed before its thread counts as finished, so
// an owner that a task holds is gone once that task has been joined.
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
#include "kit/error.h"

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
  // Cancels the group's context and joins all tasks (a task calling it on
  // its own group hands its own thread to the reaper).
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

// Waits until every task thread of the process has been joined, by its
// group or by the reaper, then stops the reaper. Call it at the end of main,
// once every owner is gone. Returns ctx.Err() when tasks remain as `ctx`
// ends (an owner was never closed or destroyed: a leak); the reaper then
// keeps running.
Error JoinOrphans(const Context& ctx);

// Task threads started and not yet joined, in the whole process.
size_t LiveTaskThreads();

}  // namespace kit
