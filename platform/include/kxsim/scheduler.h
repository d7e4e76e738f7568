// Virtual time and the threads that live in it.
//
// Every wait, delay and time query of the driver and of the device models goes
// through this scheduler. Time only moves when every managed thread is
// blocked: the clock then jumps to the earliest deadline (a timed wait or a
// scheduled callback). A 40 s retry loop therefore takes no real time, and the
// order of events does not depend on how busy the machine is.
//
// A thread that waits must be managed: either started by StartThread or
// registered for its lifetime with a ManagedThreadScope. All sync objects of
// the substitute keep their state under the scheduler's one lock (Locked()),
// and a wait is a closure tried under that lock, so waking is exact.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kxsim {

using Ticks = int64_t;  // virtual time in 100-ns units since the system started
inline constexpr Ticks kTicksPerMs = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
constexpr Ticks Ms(int64_t ms) { return ms * kTicksPerMs; }

struct ThreadRecord;
using ThreadHandle = std::shared_ptr<ThreadRecord>;

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  Ticks Now() const;

  // Stops the timer thread. Called from a managed thread once every other
  // thread the test started has been joined.
  void Shutdown();

  // The lock that guards every substitute sync object's state.
  std::unique_lock<std::mutex> Locked() { return std::unique_lock<std::mutex>(mutex_); }

  // Blocks the calling managed thread until tryAcquire() returns true or the
  // absolute deadline passes; tryAcquire runs under the lock and takes what it
  // waits for in the same step. Returns true when acquired. `lock` must hold
  // Locked() and is held again on return.
  // `channel` names what the wait is about (an event, a request...): a wake
  // on that channel tests only its waiters. Null: tested by every wake.
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& tryAcquire,
                  std::optional<Ticks> deadline, const char* what, const void* channel = nullptr);
  bool Wait(const std::function<bool()>& tryAcquire, std::optional<Ticks> deadline, const char* what,
            const void* channel = nullptr);

  // After changing state that waiters test (under the lock): lets every waiter
  // whose condition now holds run, in the order they began to wait. With a
  // channel, only that channel's waiters (and waiters of no channel) are tested.
  void WakeWaitersLocked(const void* channel = nullptr);

  // Virtual sleep of the calling managed thread.
  void Sleep(Ticks duration);

  // Blocks until every other managed thread waits and nothing is due now:
  // the system has settled at the current instant. Time does not move.
  void Settle();

  // Runs `callback` on the scheduler's timer thread at virtual time `due`.
  // Returns an id for Cancel; callbacks due at the same time run in the
  // order they were scheduled.
  uint64_t ScheduleAt(Ticks due, std::function<void()> callback);
  uint64_t ScheduleAfter(Ticks delay, std::function<void()> callback) {
    return ScheduleAt(Now() + delay, std::move(callback));
  }
  // True when the callback had not started yet and will not run.
  bool Cancel(uint64_t id);

  // Starts a managed thread. It counts as running from this call on.
  ThreadHandle StartThread(std::string name, std::function<void()> body);
  // Waits (virtually) until the thread has finished, then reaps it.
  void Join(const ThreadHandle& thread);
  // Whether the thread's body has returned (Join then returns at once).
  bool Finished(const ThreadHandle& thread);
  // Whether the calling thread is `thread`.
  bool IsCurrent(const ThreadHandle& thread) const;

  // Registers the calling thread as managed (for threads the scheduler did
  // not start, such as a test's main thread).
  void EnterThread(const char* name);
  void LeaveThread();

  bool IsManagedThread() const;
  // What the thread waits for now (the `what` of its wait), or null while it runs.
  const char* WaitingFor(const ThreadHandle& thread);
  // Count of managed threads that are not waiting.
  int RunningCount();

 private:
  struct Waiter;
  struct Timer {
    Ticks due;
    uint64_t id;
    std::function<void()> callback;
  };

  void BlockedLocked(std::unique_lock<std::mutex>& lock);
  void AdvanceLocked();
  void TimerThreadBody();
  [[noreturn]] void ReportDeadlockLocked();

  mutable std::mutex mutex_;
  std::atomic<Ticks> now_{0};
  int running_ = 0;
  std::vector<Waiter*> waiters_;
  std::vector<Timer> timers_;  // not yet due, kept sorted by (due, id)
  std::vector<Timer> dueTimers_;
  uint64_t nextTimerId_ = 1;
  bool stopping_ = false;
  ThreadHandle timerThread_;
  std::vector<ThreadHandle> threads_;
};

// Registers the calling thread for the scope's lifetime.
class ManagedThreadScope {
 public:
  ManagedThreadScope(Scheduler& scheduler, const char* name) : scheduler_(scheduler) {
    scheduler_.EnterThread(name);
  }
  ~ManagedThreadScope() { scheduler_.LeaveThread(); }
  ManagedThreadScope(const ManagedThreadScope&) = delete;
  ManagedThreadScope& operator=(const ManagedThreadScope&) = delete;

 private:
  Scheduler& scheduler_;
};

}  // namespace kxsim
