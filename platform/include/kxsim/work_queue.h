// The system's worker threads: work items and the power requests the power
// manager sends on a driver's behalf run here, each on a managed thread of
// its own, at passive level.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "kxsim/scheduler.h"

namespace kxsim {

class WorkQueue {
 public:
  explicit WorkQueue(Scheduler& scheduler) : scheduler_(scheduler) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Runs `work` on a worker thread of its own; returns at once.
  void Queue(const char* name, std::function<void()> work);
  // Waits (in virtual time) until every queued piece of work has finished.
  void Drain();
  // Drains, then refuses further work. Called when the system shuts down.
  void Shutdown();

 private:
  void ReapFinishedLocked();

  Scheduler& scheduler_;
  std::mutex mutex_;
  std::vector<ThreadHandle> workers_;
  bool closed_ = false;
};

}  // namespace kxsim
