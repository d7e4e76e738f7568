// Events, mutexes, spin locks and waits, with the platform's rules enforced.
#include <gtest/gtest.h>

#include <atomic>

#include "kxsim/system.h"
#include "platform/kernel.h"

namespace {

// Negative NT timeouts are relative and counted in 100 ns units, so 500 ms becomes -5,000,000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

TEST(Sync, WaitTimesOutAtItsVirtualDeadline) {
  kxsim::System system;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(500);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // Interrupt time is in 100 ns units from a start of 0, so the 500 ms timeout leaves it at
  // 5,000,000.
  EXPECT_EQ(KeQueryInterruptTime(), 500u * 10'000);
  // A zero timeout only polls the event and returns at once.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&event, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);  // a notification event stays signalled
}

// A synchronization event resets itself when it releases a waiter, so of the three waiters one
// succeeds and the other two time out after 1000 ms.
TEST(Sync, SynchronizationEventReleasesExactlyOneWaiter) {
  kxsim::System system;
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  std::vector<kxsim::ThreadHandle> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(system.scheduler.StartThread("waiter", [&] {
      LARGE_INTEGER timeout = RelativeMs(1000);
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) ++woken;
    }));
  }
  // Settle makes sure all three threads are waiting before the event is set.
  system.scheduler.Settle();
  KeSetEvent(&event, 0, FALSE);
  for (auto& t : threads) system.scheduler.Join(t);
  EXPECT_EQ(woken.load(), 1);
  // The released waiter consumed the signal, so the event reads 0 again.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Sync, MutexIsRecursiveAndExcludesOtherThreads) {
  kxsim::System system;
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The owning thread acquires the mutex a second time without blocking.
  ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  NTSTATUS other = STATUS_SUCCESS;
  auto t = system.scheduler.StartThread("other", [&] {
    LARGE_INTEGER timeout = RelativeMs(50);
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &timeout);
  });
  // Joining lets virtual time pass the other thread's 50 ms timeout while the main thread still
  // owns the mutex.
  system.scheduler.Join(t);
  EXPECT_EQ(other, STATUS_TIMEOUT);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);  // still owned once
  KeReleaseMutex(&mutex, FALSE);
  // Two releases match the two acquisitions, and state 1 means the mutex is free again.
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Sync, SpinLockRaisesToDispatchAndRestores) {
  kxsim::System system;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  // The previous IRQL is saved in old, and the release restores it.
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KLOCK_QUEUE_HANDLE handle;
  // The queued form keeps the previous IRQL in the handle instead of in a caller variable.
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The rules the driver must keep are assertions of the substitute.
TEST(SyncDeathTest, BrokenLockingRulesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holding two spin locks at once is fatal.
  EXPECT_DEATH(
      {
        kxsim::System system;
        KSPIN_LOCK a;
        KSPIN_LOCK b;
        KeInitializeSpinLock(&a);
        KeInitializeSpinLock(&b);
        KIRQL x;
        KIRQL y;
        KeAcquireSpinLock(&a, &x);
        KeAcquireSpinLock(&b, &y);
      },
      "second spin lock");
  // Waiting with a timeout while holding a spin lock is fatal.
  EXPECT_DEATH(
      {
        kxsim::System system;
        KSPIN_LOCK a;
        KeInitializeSpinLock(&a);
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        KIRQL x;
        KeAcquireSpinLock(&a, &x);
        LARGE_INTEGER t = RelativeMs(1);
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
      },
      "wait while holding a spin lock");
  // Releasing a mutex that this thread never acquired is fatal.
  EXPECT_DEATH(
      {
        kxsim::System system;
        KMUTEX m;
        KeInitializeMutex(&m, 0);
        KeReleaseMutex(&m, FALSE);
      },
      "does not own it");
  // Paged pool allocated at DISPATCH_LEVEL is fatal.
  EXPECT_DEATH(
      {
        kxsim::System system;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ExAllocatePoolWithTag(PagedPool, 16, MakePoolTag('t', 'e', 's', 't'));
      },
      "paged pool allocated at dispatch level");
}

TEST(Sync, WaitAnyReportsTheSignalledObject) {
  kxsim::System system;
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  // b is set by a callback at 30 ms; the wait has no timeout, so virtual time moves to that
  // callback.
  system.scheduler.ScheduleAfter(kxsim::Ms(30), [&] { KeSetEvent(&b, 0, FALSE); });
  PVOID objects[] = {&a, &b};
  // STATUS_WAIT_1 names index 1 of objects, that is b.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
            STATUS_WAIT_1);
  EXPECT_EQ(KeQueryInterruptTime(), 30u * 10'000);
  // The wait consumed b's signal, since it is a synchronization event.
  EXPECT_EQ(KeReadStateEvent(&b), 0);
}

}  // namespace
