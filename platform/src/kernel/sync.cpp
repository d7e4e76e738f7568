// Levels, spin locks, events, mutexes, waits and time over the scheduler.
#include <thread>
#include <vector>

#include "kxsim/system.h"
#include "platform/kernel.h"
#include "kernel_internal.h"
#include "platform_assert.h"

namespace {

// Each thread keeps its own interrupt level and spin lock count.
thread_local KIRQL tlsIrql = PASSIVE_LEVEL;
thread_local int tlsSpinLocksHeld = 0;
// Only the address matters: it differs for each live thread and is never 0, so 0 can mean "no
// owner" in spin locks and mutexes.
thread_local char tlsThreadMarker;

ULONG_PTR CurrentThreadId() { return reinterpret_cast<ULONG_PTR>(&tlsThreadMarker); }

kxsim::Scheduler& Clock() { return kxsim::System::Current().scheduler; }

using kxsim::kernel::DeadlineOf;
using kxsim::kernel::kSystemTimeAtStart;

// A zero time-out is a poll that never blocks, so it alone is allowed at dispatch level. Holding a
// spin lock forbids any wait.
void CheckMayWait(const LARGE_INTEGER* timeout) {
  KX_PLATFORM_ASSERT(tlsSpinLocksHeld == 0, "wait while holding a spin lock");
  const bool zeroTimeout = timeout != nullptr && timeout->QuadPart == 0;
  KX_PLATFORM_ASSERT(zeroTimeout || tlsIrql <= APC_LEVEL, "wait with a time-out at dispatch level");
}

// Tries to take `object` for the calling thread; runs under the scheduler lock.
bool TryTake(void* object, ULONG_PTR self) {
  // Notification objects stay signalled, so every waiter is released. A synchronization event or
  // timer is reset by its single taker. A mutex already owned by the caller is re-entered by
  // raising its recursion count.
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  switch (header->Type) {
    case KxNotificationEvent:
      return header->SignalState != 0;
    case KxNotificationTimer:
      return header->SignalState != 0;
    case KxSynchronizationEvent:
    case KxSynchronizationTimer:
      if (header->SignalState == 0) return false;
      header->SignalState = 0;
      return true;
    case KxMutex: {
      auto* mutex = static_cast<KMUTEX*>(object);
      if (mutex->OwnerThread != 0 && mutex->OwnerThread != self) return false;
      mutex->OwnerThread = self;
      ++mutex->RecursionCount;
      return true;
    }
    default:
      KX_PLATFORM_ASSERT(false, "wait on an object that was never initialised");
      return false;
  }
}

// Applies the same test as TryTake without changing anything, so a wait for all objects can check
// every object before taking any. Mutexes are judged by owner, not by SignalState.
bool CanTake(void* object, ULONG_PTR self) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Type == KxMutex) {
    auto* mutex = static_cast<KMUTEX*>(object);
    return mutex->OwnerThread == 0 || mutex->OwnerThread == self;
  }
  KX_PLATFORM_ASSERT(header->Type != 0, "wait on an object that was never initialised");
  return header->SignalState != 0;
}

}  // namespace

namespace kxsim::kernel {

// Example: -10000 at Now 5000 gives 15000, and 0 gives Now itself. A positive value is absolute
// system time, moved onto the virtual clock by subtracting kSystemTimeAtStart.
std::optional<Ticks> DeadlineOf(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return std::nullopt;
  if (timeout->QuadPart <= 0) return Clock().Now() - timeout->QuadPart;
  return timeout->QuadPart - kSystemTimeAtStart;
}

}  // namespace kxsim::kernel

KIRQL KeGetCurrentIrql() { return tlsIrql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  KX_PLATFORM_ASSERT(newIrql >= tlsIrql, "KeRaiseIrql to a lower level");
  *oldIrql = tlsIrql;
  tlsIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  KX_PLATFORM_ASSERT(newIrql <= tlsIrql, "KeLowerIrql to a higher level");
  tlsIrql = newIrql;
}

void KeInitializeSpinLock(PKSPIN_LOCK spinLock) { __atomic_store_n(&spinLock->Owner, 0, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(PKSPIN_LOCK spinLock, KIRQL* oldIrql) {
  KX_PLATFORM_ASSERT(tlsIrql <= DISPATCH_LEVEL, "spin lock acquired above dispatch level");
  // Only one spin lock may be held per thread at a time.
  KX_PLATFORM_ASSERT(tlsSpinLocksHeld == 0, "a second spin lock acquired while one is held");
  const ULONG_PTR self = CurrentThreadId();
  KX_PLATFORM_ASSERT(__atomic_load_n(&spinLock->Owner, __ATOMIC_RELAXED) != self, "spin lock acquired recursively");
  *oldIrql = tlsIrql;
  // The caller's level is saved for the release, and the thread stays at dispatch level while it
  // spins.
  tlsIrql = DISPATCH_LEVEL;
  ++tlsSpinLocksHeld;
  // Spin briefly (a holder keeps the lock for one short step), then give
  // the processor away so a preempted holder can finish.
  for (int spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    // Reading first avoids a compare-exchange write while another thread holds the lock. Acquire
    // ordering makes the previous holder's writes visible.
    if (__atomic_load_n(&spinLock->Owner, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&spinLock->Owner, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return;
    if (spins < 2000)
      __builtin_ia32_pause();
    else
      std::this_thread::yield();
  }
}

void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
  KX_PLATFORM_ASSERT(__atomic_load_n(&spinLock->Owner, __ATOMIC_RELAXED) == CurrentThreadId(),
                     "spin lock released by a thread that does not hold it");
  KX_PLATFORM_ASSERT(newIrql <= tlsIrql, "spin lock released to a higher level");
  // The release store publishes the holder's writes before another thread can take the lock; the
  // level is restored only once the lock is free.
  __atomic_store_n(&spinLock->Owner, 0, __ATOMIC_RELEASE);
  --tlsSpinLocksHeld;
  tlsIrql = newIrql;
}

// No queue is kept here: the handle only remembers the lock and the old level for the release.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK spinLock, KLOCK_QUEUE_HANDLE* lockHandle) {
  lockHandle->Lock = spinLock;
  KeAcquireSpinLock(spinLock, &lockHandle->OldIrql);
}

void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* lockHandle) {
  KeReleaseSpinLock(lockHandle->Lock, lockHandle->OldIrql);
}

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  auto lock = Clock().Locked();
  event->Header.Type = type == NotificationEvent ? KxNotificationEvent : KxSynchronizationEvent;
  event->Header.SignalState = state ? 1 : 0;
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
  KX_PLATFORM_ASSERT(tlsIrql <= DISPATCH_LEVEL, "event set above dispatch level");
  auto& clock = Clock();
  auto lock = clock.Locked();
  KX_PLATFORM_ASSERT(event->Header.Type == KxNotificationEvent || event->Header.Type == KxSynchronizationEvent,
                     "KeSetEvent on an object that is not an initialised event");
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  // Waiters are woken after the state is set, under the same lock that wait conditions run under.
  // The result is the state before setting.
  clock.WakeWaitersLocked(event);
  return previous;
}

void KeClearEvent(PKEVENT event) {
  auto lock = Clock().Locked();
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PKEVENT event) {
  auto lock = Clock().Locked();
  const LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PKEVENT event) {
  auto lock = Clock().Locked();
  return event->Header.SignalState;
}

void KeInitializeMutex(PKMUTEX mutex, ULONG) {
  auto lock = Clock().Locked();
  mutex->Header.Type = KxMutex;
  // Waits judge a mutex by OwnerThread and RecursionCount, not by this SignalState.
  mutex->Header.SignalState = 1;
  mutex->OwnerThread = 0;
  mutex->RecursionCount = 0;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
  auto& clock = Clock();
  auto lock = clock.Locked();
  KX_PLATFORM_ASSERT(mutex->Header.Type == KxMutex, "KeReleaseMutex on an object that is not a mutex");
  KX_PLATFORM_ASSERT(mutex->OwnerThread == CurrentThreadId(), "mutex released by a thread that does not own it");
  const LONG previous = mutex->RecursionCount;
  // The owner must release once for each acquisition; only the last release frees the mutex and
  // wakes waiters. The result is the count before release, so 1 means it was held once.
  if (--mutex->RecursionCount == 0) {
    mutex->OwnerThread = 0;
    clock.WakeWaitersLocked(mutex);
  }
  return previous;
}

LONG KeReadStateMutex(PKMUTEX mutex) {
  auto lock = Clock().Locked();
  return mutex->OwnerThread == 0 ? 1 : 0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  CheckMayWait(timeout);
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  // Waiting for a mutex requires APC level or below, even with a zero time-out.
  KX_PLATFORM_ASSERT(header->Type != KxMutex || tlsIrql <= APC_LEVEL, "mutex waited for at dispatch level");
  const ULONG_PTR self = CurrentThreadId();
  // The attempt is handed to the scheduler's Wait; a true result is reported as STATUS_SUCCESS and
  // false as STATUS_TIMEOUT.
  const std::function<bool()> take = [object, self] { return TryTake(object, self); };
  return Clock().Wait(take, DeadlineOf(timeout), "KeWaitForSingleObject", object) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
  CheckMayWait(timeout);
  const ULONG_PTR self = CurrentThreadId();
  ULONG satisfied = 0;
  // For WaitAny, the first object in array order that can be taken wins and its index is recorded.
  // For WaitAll, every object is checked with CanTake before any is taken, so either all are
  // acquired or none.
  const std::function<bool()> take = [&] {
    if (waitType == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        if (TryTake(objects[i], self)) {
          satisfied = i;
          return true;
        }
      }
      return false;
    }
    for (ULONG i = 0; i < count; ++i)
      if (!CanTake(objects[i], self)) return false;
    for (ULONG i = 0; i < count; ++i) TryTake(objects[i], self);
    return true;
  };
  if (!Clock().Wait(take, DeadlineOf(timeout), "KeWaitForMultipleObjects")) return STATUS_TIMEOUT;
  // Example: taking the third object of a WaitAny gives STATUS_WAIT_0 + 2.
  return waitType == WaitAny ? static_cast<NTSTATUS>(STATUS_WAIT_0 + satisfied) : STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  CheckMayWait(interval);
  KX_PLATFORM_ASSERT(tlsIrql <= APC_LEVEL, "delay at dispatch level");
  auto deadline = DeadlineOf(interval);
  // The condition never holds, so only the deadline ends the wait.
  Clock().Wait([] { return false; }, deadline, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

// Virtual ticks are added directly to 100-ns system time, so the two share units.
void KeQuerySystemTime(PLARGE_INTEGER currentTime) { currentTime->QuadPart = kSystemTimeAtStart + Clock().Now(); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Clock().Now()); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  // The counter is the virtual clock itself, so its frequency is kTicksPerSecond.
  if (frequency != nullptr) frequency->QuadPart = kxsim::kTicksPerSecond;
  LARGE_INTEGER now;
  now.QuadPart = Clock().Now();
  return now;
}

ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
  return kxsim::System::Current().SetTimerResolution(desiredTime, setResolution != 0);
}

ULONG RtlRandomEx(ULONG* seed) {
  // Linear congruential step over 31 bits; the result lies in [0, 0x7FFFFFFE].
  *seed = static_cast<ULONG>((static_cast<uint64_t>(*seed) * 1103515245u + 12345u) % 0x7FFFFFFFu);
  // Example: seed 1 gives (1103515245 + 12345) mod 0x7FFFFFFF = 1103527590, which is stored as the
  // next seed and returned.
  return *seed;
}
