// Executor: a bounded pool of worker threads for short tasks (an event to
// dispatch, a receipt, a reaction, a retry), owned like a TaskGroup.
//
// Tasks submitted to it run on its workers with its context. Threads start
// as work arrives: one more whenever a task is queued and no worker is idle,
// until `max_workers` run. Up to `workers` of them stay for later tasks; the
// ones above that end once they have found no work for `surplus_idle` (on
// the context's clock). A pool whose tasks may wait (on the network, or on
// another task of the same pool) sets `max_workers` above what it expects
// to wait at once: a task then never queues behind waiting workers while the
// pool is below its cap. A pool at its cap queues further tasks until a
// worker is free. Short work that never waits belongs on a fixed pool
// (`max_workers` == `workers`): a pool that may grow keeps and wakes more
// threads (see bench/kit).
//
// SubmitKeyed runs the tasks of one key one at a time, in the order they were
// submitted; tasks of different keys, and unkeyed tasks, run in parallel. A
// keyed task must not wait for a later task of its own key.
//
// Ownership follows kit/task_group.h: the workers are tasks of a TaskGroup
// inside the executor, and the executor is a member of the object whose
// lifetime its tasks share. Close (and the destructor) stops taking tasks,
// cancels the context, lets the workers run every task already accepted (they
// see the cancelled context) and joins them. A task may close or destroy its
// own executor: its thread is then handed to the reaper, and runs what is
// left of the queue, if anything, before it ends. Submit after Close returns
// false; the task never runs and is destroyed on the caller's thread.
//
// What escapes a task (an exception) is caught at its root and reported as
// one line, as TaskGroup reports it; the worker carries on.
//
// Thread-safe. Wait must not be called from a task of the same executor (it
// would wait for itself); Close and the destructor may.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kit/context.h"
#include "kit/duration.h"
#include "kit/task_group.h"

namespace kit {

struct ExecutorOptions {
  // Threads kept once started (at least 1).
  size_t workers = 4;
  // The cap on threads (raised to `workers` when below it).
  size_t max_workers = 4;
  // How long a thread above `workers` stays without work before it ends.
  Duration surplus_idle = 10 * kSecond;
  // Receives one line per escaped exception; standard error by default.
  TaskGroup::Report report = nullptr;
};

class Executor {
 public:
  using Task = std::function<void(const Context&)>;

  explicit Executor(const Context& parent = Background(), ExecutorOptions options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Cancelled by Close; the context every task receives.
  const Context& context() const { return workers_.context(); }

  // Queues `fn`; false after Close (then `fn` never runs). `name` names the
  // task in reports.
  bool Submit(std::string name, Task fn);
  // Queues `fn` behind every earlier task with the same `key`.
  bool SubmitKeyed(std::string key, std::string name, Task fn);

  // Stops taking tasks, cancels the context, runs what was accepted and
  // joins the workers.
  void Close();
  // Blocks until no task is queued or running.
  void Wait();

  // Worker threads now running.
  size_t Threads();
  // Tasks accepted and not yet started (a keyed task behind a running one of
  // its key included).
  size_t Queued();

 private:
  struct State;
  bool Enqueue(bool keyed, std::string key, std::string name, Task fn);
  // The loop of one worker thread.
  static void Work(const std::shared_ptr<State>& st, const Context& ctx);

  std::shared_ptr<State> state_;
  TaskGroup workers_;  // last: closed first
};

}  // namespace kit
