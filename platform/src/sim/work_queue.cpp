#include "kxsim/work_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kxsim {

void WorkQueue::ReapFinishedLocked() {
  std::vector<ThreadHandle> finished;
  for (const ThreadHandle& t : workers_)
    if (scheduler_.Finished(t)) finished.push_back(t);
  for (const ThreadHandle& t : finished) {
    scheduler_.Join(t);  // returns at once: the thread is done
    std::erase(workers_, t);
  }
}

void WorkQueue::Queue(const char* name, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    std::fprintf(stderr, "kxsim: work queued after the system shut down its worker threads\n");
    std::abort();
  }
  ReapFinishedLocked();
  workers_.push_back(scheduler_.StartThread(name, std::move(work)));
}

void WorkQueue::Drain() {
  for (;;) {
    ThreadHandle next;
    {
      std::lock_guard lock(mutex_);
      ReapFinishedLocked();
      // A worker that drains the queue does not wait for itself.
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [this](const ThreadHandle& t) { return !scheduler_.IsCurrent(t); });
      if (it == workers_.end()) return;
      next = *it;
      workers_.erase(it);  // joined here alone
    }
    // A worker may queue more work; the loop takes it too.
    scheduler_.Join(next);
  }
}

void WorkQueue::Shutdown() {
  Drain();
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace kxsim
