/*
 * Runs managed threads against a virtual clock. running_ counts managed threads that are not
 * blocked, and whenever it falls to zero, AdvanceLocked either wakes settling threads or jumps
 * now_ to the earliest waiter deadline or timer due time. Blocking goes through WaitLocked, which
 * parks a stack-allocated Waiter in waiters_; after state changes, WakeWaitersLocked retries the
 * waiters' predicates under the same lock. Timers stay sorted in timers_ until due, then move to
 * dueTimers_, where a timer thread runs them without the lock. Shutdown must run before
 * destruction, and by then every managed thread except the caller must have been joined or have
 * left.
 */
#include "kxsim/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kxsim {

struct ThreadRecord {
  std::string name;
  std::thread thread;
  bool finished = false;       // guarded by the scheduler lock
  const char* waitingFor = nullptr;  // guarded by the scheduler lock
};

namespace {
thread_local ThreadRecord* tlsCurrentThread = nullptr;
thread_local Scheduler* tlsScheduler = nullptr;
}  // namespace

// One blocked thread. tryAcquire points at the caller's predicate, and the Waiter lives on the
// waiting thread's stack, so every path that wakes it erases it from waiters_ before clearing
// blocked. acquired is true when the predicate succeeded or a settle ended, and false on timeout.
struct Scheduler::Waiter {
  Waiter(const std::function<bool()>* t, std::optional<Ticks> d, ThreadRecord* th, const char* w,
         const void* c = nullptr)
      : tryAcquire(t), deadline(d), thread(th), what(w), channel(c) {}
  const std::function<bool()>* tryAcquire;
  std::optional<Ticks> deadline;
  ThreadRecord* thread;
  const char* what;
  const void* channel;
  bool settle = false;
  bool blocked = true;
  bool acquired = false;
  std::condition_variable cv;
};

Scheduler::Scheduler() = default;

// Shutdown resets timerThread_, so a non-null one here means Shutdown was skipped.
Scheduler::~Scheduler() {
  if (timerThread_) {
    std::fprintf(stderr, "kxsim: scheduler destroyed without Shutdown\n");
    std::abort();
  }
}

// Setting stopping_ and waking all waiters makes the timer thread's predicate true, so the thread
// can exit once its due callbacks are done. The join then waits as any managed wait does.
void Scheduler::Shutdown() {
  {
    auto lock = Locked();
    stopping_ = true;
    WakeWaitersLocked();
  }
  if (timerThread_) Join(timerThread_);
  timerThread_.reset();
  auto lock = Locked();
  for (auto& t : threads_) {
    if (t.get() != tlsCurrentThread) {
      std::fprintf(stderr, "kxsim: thread '%s' still exists at shutdown\n", t->name.c_str());
      std::abort();
    }
  }
}

// now_ is atomic, so Now needs no lock.
Ticks Scheduler::Now() const { return now_.load(std::memory_order_acquire); }

bool Scheduler::IsManagedThread() const { return tlsScheduler == this && tlsCurrentThread != nullptr; }

const char* Scheduler::WaitingFor(const ThreadHandle& thread) {
  auto lock = Locked();
  return thread->waitingFor;
}

int Scheduler::RunningCount() {
  auto lock = Locked();
  return running_;
}

// Registers a thread that StartThread did not create. The first registration also starts the timer
// thread.
void Scheduler::EnterThread(const char* name) {
  if (tlsCurrentThread != nullptr) {
    std::fprintf(stderr, "kxsim: thread registered twice (%s)\n", name);
    std::abort();
  }
  auto record = std::make_shared<ThreadRecord>();
  record->name = name;
  bool first;
  {
    auto lock = Locked();
    threads_.push_back(record);
    ++running_;
    tlsCurrentThread = record.get();
    tlsScheduler = this;
    first = timerThread_ == nullptr;
  }
  // The timer thread starts once a first thread is counted, so it can never
  // be the only managed thread and look like a deadlock.
  if (first) timerThread_ = StartThread("timer", [this] { TimerThreadBody(); });
}

// This may have been the last running thread, so time is advanced here.
void Scheduler::LeaveThread() {
  auto lock = Locked();
  ThreadRecord* self = tlsCurrentThread;
  tlsCurrentThread = nullptr;
  tlsScheduler = nullptr;
  std::erase_if(threads_, [self](const ThreadHandle& t) { return t.get() == self; });
  --running_;
  if (running_ == 0) AdvanceLocked();
}

ThreadHandle Scheduler::StartThread(std::string name, std::function<void()> body) {
  auto record = std::make_shared<ThreadRecord>();
  record->name = std::move(name);
  {
    auto lock = Locked();
    ++running_;  // counted before it starts, so time cannot move in between
    threads_.push_back(record);
  }
  // The body runs as a managed thread. When it returns, the thread marks itself finished and wakes
  // waiters on its own record, which is the channel Join waits on.
  record->thread = std::thread([this, raw = record.get(), body = std::move(body)] {
    tlsCurrentThread = raw;
    tlsScheduler = this;
    body();
    auto lock = Locked();
    raw->finished = true;
    --running_;
    WakeWaitersLocked(raw);
    if (running_ == 0) AdvanceLocked();
    tlsCurrentThread = nullptr;
    tlsScheduler = nullptr;
  });
  return record;
}

// Waits with the record as the channel, then joins the OS thread, whose body is done by then; the
// record leaves threads_ last.
void Scheduler::Join(const ThreadHandle& thread) {
  ThreadRecord* raw = thread.get();
  Wait([raw] { return raw->finished; }, std::nullopt, "join", raw);
  thread->thread.join();
  auto lock = Locked();
  std::erase_if(threads_, [raw](const ThreadHandle& t) { return t.get() == raw; });
}

bool Scheduler::Finished(const ThreadHandle& thread) {
  auto lock = Locked();
  return thread->finished;
}

bool Scheduler::IsCurrent(const ThreadHandle& thread) const { return thread && tlsCurrentThread == thread.get(); }

bool Scheduler::Wait(const std::function<bool()>& tryAcquire, std::optional<Ticks> deadline, const char* what,
                     const void* channel) {
  auto lock = Locked();
  return WaitLocked(lock, tryAcquire, deadline, what, channel);
}

// Returns true at once when the predicate already holds and false at once when the deadline has
// passed; otherwise the thread must be managed.
bool Scheduler::WaitLocked(std::unique_lock<std::mutex>& lock, const std::function<bool()>& tryAcquire,
                           std::optional<Ticks> deadline, const char* what, const void* channel) {
  if (tryAcquire()) return true;
  if (deadline && *deadline <= Now()) return false;
  if (!IsManagedThread()) {
    std::fprintf(stderr, "kxsim: a thread the scheduler does not manage waits for '%s'\n", what);
    std::abort();
  }
  Waiter waiter{&tryAcquire, deadline, tlsCurrentThread, what, channel};
  waiters_.push_back(&waiter);
  tlsCurrentThread->waitingFor = what;
  // Decrementing running_ before blocking lets the last thread to wait trigger AdvanceLocked
  // itself.
  --running_;
  if (running_ == 0) AdvanceLocked();
  while (waiter.blocked) waiter.cv.wait(lock);
  tlsCurrentThread->waitingFor = nullptr;
  // True when a wake found the predicate satisfied, false when the deadline expired.
  return waiter.acquired;
}

void Scheduler::WakeWaitersLocked(const void* channel) {
  // A waiter taken here is removed before the next one is tried, so an
  // auto-reset event or a mutex is handed to exactly one of them.
  for (size_t i = 0; i < waiters_.size();) {
    Waiter* w = waiters_[i];
    // A call with a null channel checks every waiter, and a waiter with no channel is checked on
    // every call; otherwise the channels must match. Settlers are skipped because only
    // AdvanceLocked releases them.
    const bool concerned = channel == nullptr || w->channel == nullptr || w->channel == channel;
    if (!w->settle && concerned && (*w->tryAcquire)()) {
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
      w->acquired = true;
      w->blocked = false;
      // running_ rises before the woken thread runs, so time cannot advance in the gap.
      ++running_;
      w->cv.notify_one();
    } else {
      ++i;
    }
  }
}

void Scheduler::AdvanceLocked() {
  // Everyone waits. Settling threads go first: the system is quiet now.
  if (waiters_.empty()) return;  // no managed thread is left
  bool wokeSettlers = false;
  for (size_t i = 0; i < waiters_.size();) {
    Waiter* w = waiters_[i];
    if (w->settle) {
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
      w->acquired = true;
      w->blocked = false;
      ++running_;
      w->cv.notify_one();
      wokeSettlers = true;
    } else {
      ++i;
    }
  }
  // Woken settlers run before time moves, so the clock stays put this round.
  if (wokeSettlers) return;

  // The next time is the smallest waiter deadline or the first timer's due time. With now at 10, a
  // sleeper due at 30 and a timer due at 20, time moves to 20; the timer moves to dueTimers_ and
  // the sleeper keeps waiting.
  std::optional<Ticks> next;
  for (Waiter* w : waiters_)
    if (w->deadline && (!next || *w->deadline < *next)) next = w->deadline;
  if (!timers_.empty() && (!next || timers_.front().due < *next)) next = timers_.front().due;
  if (!next) ReportDeadlockLocked();

  // std::max keeps the clock from going backwards.
  now_.store(std::max(*next, Now()), std::memory_order_release);
  while (!timers_.empty() && timers_.front().due <= Now()) {
    dueTimers_.push_back(std::move(timers_.front()));
    timers_.erase(timers_.begin());
  }
  // Waiters whose deadline is reached wake with acquired false, without their predicate being
  // rechecked.
  for (size_t i = 0; i < waiters_.size();) {
    Waiter* w = waiters_[i];
    if (w->deadline && *w->deadline <= Now()) {
      waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
      w->acquired = false;
      w->blocked = false;
      ++running_;
      w->cv.notify_one();
    } else {
      ++i;
    }
  }
  WakeWaitersLocked();  // the timer thread, when callbacks became due
}

// Converts ticks to milliseconds with kTicksPerMs, names each waiting thread, then aborts.
void Scheduler::ReportDeadlockLocked() {
  std::fprintf(stderr, "kxsim: deadlock at virtual time %lld ms: every managed thread waits, nothing is due\n",
               static_cast<long long>(Now() / kTicksPerMs));
  for (Waiter* w : waiters_)
    std::fprintf(stderr, "  thread '%s' waits for '%s'\n", w->thread->name.c_str(), w->what);
  std::abort();
}

void Scheduler::Sleep(Ticks duration) {
  // Negative durations count as zero. A zero duration returns without blocking, because the
  // deadline is already reached.
  const Ticks deadline = Now() + std::max<Ticks>(duration, 0);
  Wait([] { return false; }, deadline, "sleep");
}

// Blocks until every managed thread waits, then resumes before virtual time advances.
void Scheduler::Settle() {
  auto lock = Locked();
  if (!IsManagedThread()) {
    std::fprintf(stderr, "kxsim: Settle called from an unmanaged thread\n");
    std::abort();
  }
  const std::function<bool()> never = [] { return false; };
  Waiter waiter{&never, std::nullopt, tlsCurrentThread, "settle"};
  waiter.settle = true;
  waiters_.push_back(&waiter);
  --running_;
  if (running_ == 0) AdvanceLocked();
  while (waiter.blocked) waiter.cv.wait(lock);
}

// Ids come from an increasing counter. A due time not after now goes straight to dueTimers_ and
// wakes the timer thread's channel.
uint64_t Scheduler::ScheduleAt(Ticks due, std::function<void()> callback) {
  auto lock = Locked();
  const uint64_t id = nextTimerId_++;
  Timer timer{due, id, std::move(callback)};
  if (due <= Now()) {
    dueTimers_.push_back(std::move(timer));
    WakeWaitersLocked(&dueTimers_);
  } else {
    // A later timer is inserted after any timer with an equal due time, so timers due at the same
    // time run in the order they were scheduled.
    auto at = std::upper_bound(timers_.begin(), timers_.end(), due,
                               [](Ticks d, const Timer& t) { return d < t.due; });
    timers_.insert(at, std::move(timer));
  }
  return id;
}

// Returns false once the timer thread has taken the callback or when the id is unknown.
bool Scheduler::Cancel(uint64_t id) {
  auto lock = Locked();
  auto match = [id](const Timer& t) { return t.id == id; };
  return std::erase_if(timers_, match) + std::erase_if(dueTimers_, match) > 0;
}

// The lock is held except while a callback runs, so callbacks may schedule, cancel or wait. The
// loop ends only when stopping_ is set and no due timer is left, so due callbacks still run during
// shutdown.
void Scheduler::TimerThreadBody() {
  auto lock = Locked();
  for (;;) {
    WaitLocked(lock, [this] { return stopping_ || !dueTimers_.empty(); }, std::nullopt, "timer work", &dueTimers_);
    if (dueTimers_.empty() && stopping_) return;
    Timer timer = std::move(dueTimers_.front());
    dueTimers_.erase(dueTimers_.begin());
    lock.unlock();
    timer.callback();
    lock.lock();
  }
}

}  // namespace kxsim
