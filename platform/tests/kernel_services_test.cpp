// Timers and DPCs on the virtual clock, work items, named callback objects
// and device-interface state, as drivers use them.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kxsim/system.h"
#include "platform/io.h"

namespace {

// A negative due time counts as relative, in 100-nanosecond units. For example, 50 ms becomes -50
// × 10,000 = -500,000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10'000;
  return t;
}

// Interrupt time is in 100-nanosecond units, so dividing by 10,000 gives whole milliseconds of
// virtual time.
LONGLONG NowMs() { return static_cast<LONGLONG>(KeQueryInterruptTime() / 10'000); }

struct DpcLog {
  std::vector<LONGLONG> times;
  std::vector<KIRQL> levels;
};

// Each run records the virtual time and the IRQL, so tests can check both when a DPC ran and at
// what level.
void RecordDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  log->times.push_back(NowMs());
  log->levels.push_back(KeGetCurrentIrql());
}

TEST(KernelServices, TimerSignalsAndRunsItsDpcAtItsVirtualTime) {
  kxsim::System system;
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, RecordDpc, &log);
  // KeSetTimer returns FALSE because the timer was not already set.
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(50), &dpc));
  EXPECT_FALSE(KeReadStateTimer(&timer));
  // Waiting on the timer advances the virtual clock to its expiry, 50 ms after a clock that starts
  // at zero.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(NowMs(), 50);
  // The DPC is queued at expiry, but it has run only once the scheduler settles.
  system.scheduler.Settle();
  EXPECT_EQ(log.times, (std::vector<LONGLONG>{50}));
  EXPECT_EQ(log.levels, (std::vector<KIRQL>{DISPATCH_LEVEL}));
  EXPECT_TRUE(KeReadStateTimer(&timer));  // a notification timer stays signalled
  // Set again: not signalled until the new expiry.
  EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(20), nullptr));
  EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST(KernelServices, PeriodicTimerRunsUntilCancelledAndCancelStopsAPendingOne) {
  kxsim::System system;
  KTIMER timer;
  KDPC dpc;
  DpcLog log;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeInitializeDpc(&dpc, RecordDpc, &log);
  // The first expiry is after 10 ms, then every 25 ms. In a 70 ms sleep that gives 10, 35 and 60;
  // the next, at 85, falls outside.
  KeSetTimerEx(&timer, RelativeMs(10), 25, &dpc);
  system.scheduler.Sleep(kxsim::Ms(70));
  EXPECT_EQ(log.times, (std::vector<LONGLONG>{10, 35, 60}));
  // A periodic timer is still set after firing, so cancelling it returns TRUE.
  EXPECT_TRUE(KeCancelTimer(&timer));
  system.scheduler.Sleep(kxsim::Ms(100));
  EXPECT_EQ(log.times.size(), 3u);
  // A synchronization timer satisfies one wait and resets.
  LARGE_INTEGER zero{};
  KeSetTimer(&timer, RelativeMs(5), nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The first wait consumed the synchronization timer's signal, so a zero-timeout wait finds it
  // unsignalled.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // Replaced before it expires: only the new expiry counts.
  KeSetTimer(&timer, RelativeMs(40), &dpc);
  // TRUE because the 40 ms setting was still pending. It is replaced, so only one DPC run follows,
  // 5 ms after start.
  EXPECT_TRUE(KeSetTimer(&timer, RelativeMs(5), &dpc));
  // Setting a timer does not advance the clock, so start is also the moment the 5 ms setting was
  // made.
  const LONGLONG start = NowMs();
  system.scheduler.Sleep(kxsim::Ms(100));
  ASSERT_EQ(log.times.size(), 4u);
  EXPECT_EQ(log.times[3], start + 5);
  // The one-shot timer has expired, so there is nothing left to cancel.
  EXPECT_FALSE(KeCancelTimer(&timer));  // expired already
}

TEST(KernelServices, QueuedDpcRunsOnceAtDispatchLevel) {
  kxsim::System system;
  KDPC dpc;
  DpcLog log;
  KeInitializeDpc(&dpc, RecordDpc, &log);
  KIRQL old;
  // The DPC is recorded as running at DISPATCH_LEVEL even though it was queued from that level and
  // the thread has since dropped back to passive.
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from dispatch level, as a completion routine would
  // TRUE because the DPC was not already queued.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeLowerIrql(old);
  system.scheduler.Settle();
  EXPECT_EQ(log.levels, (std::vector<KIRQL>{DISPATCH_LEVEL}));
  // FALSE because a DPC that has run is no longer in the queue.
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));  // ran already
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// runs is atomic because the callback runs on a worker thread. level starts at DISPATCH_LEVEL, so
// reading PASSIVE_LEVEL afterwards proves the callback wrote it.
struct WorkLog {
  std::atomic<int> runs{0};
  KIRQL level = DISPATCH_LEVEL;
  PDEVICE_OBJECT device = nullptr;
};

void RecordWork(PDEVICE_OBJECT device, PVOID context) {
  auto* log = static_cast<WorkLog*>(context);
  log->level = KeGetCurrentIrql();
  log->device = device;
  ++log->runs;
}

TEST(KernelServices, WorkItemRunsAtPassiveLevelOnAWorkerThread) {
  kxsim::System system;
  DEVICE_OBJECT device{};
  PIO_WORKITEM item = IoAllocateWorkItem(&device);
  ASSERT_NE(item, nullptr);
  WorkLog log;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The item may be queued at DISPATCH_LEVEL, but it runs later at PASSIVE_LEVEL on a worker
  // thread after Drain.
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &log);
  KeLowerIrql(old);
  system.workQueue.Drain();
  EXPECT_EQ(log.runs, 1);
  EXPECT_EQ(log.level, PASSIVE_LEVEL);
  // The callback receives the device object the work item was allocated for.
  EXPECT_EQ(log.device, &device);
  // Queued again after it ran, then freed: nothing of it stays.
  IoQueueWorkItem(item, RecordWork, DelayedWorkQueue, &log);
  system.workQueue.Drain();
  EXPECT_EQ(log.runs, 2);
  IoFreeWorkItem(item);
  // With the pool failure set, the next work-item allocation returns null instead of an item.
  system.pool.FailAllocationNumber(system.pool.AllocationCount());
  EXPECT_EQ(IoAllocateWorkItem(&device), nullptr);
}

struct Notified {
  std::vector<std::pair<PVOID, PVOID>> calls;
};
void Notify(PVOID context, PVOID argument1, PVOID argument2) {
  static_cast<Notified*>(context)->calls.emplace_back(argument1, argument2);
}

// Wraps the name in object attributes and forwards the create and multiple-registration flags to
// ExCreateCallback as BOOLEANs.
NTSTATUS CreateCallback(const char16_t* name, ULONG attributes, bool create, bool multiple, PCALLBACK_OBJECT* object) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &text, attributes, nullptr, nullptr);
  return ExCreateCallback(object, &oa, create ? TRUE : FALSE, multiple ? TRUE : FALSE);
}

TEST(KernelServices, NamedCallbackObjectsAreCreatedOnceAndOpenedAfterwards) {
  kxsim::System system;
  PCALLBACK_OBJECT made = nullptr, opened = nullptr, missing = nullptr;
  // OBJ_PERMANENT keeps the object by name after its last reference is dropped. Allowing multiple
  // callbacks lets two registrations succeed below.
  ASSERT_EQ(CreateCallback(u"\\Callback\\KxTest", OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, true, true, &made),
            STATUS_SUCCESS);
  // Another component opens it by name, in another case, without creating.
  ASSERT_EQ(CreateCallback(u"\\CALLBACK\\kxtest", OBJ_CASE_INSENSITIVE, false, false, &opened), STATUS_SUCCESS);
  // Opening an existing name returns the same object, not a copy.
  EXPECT_EQ(opened, made);
  EXPECT_EQ(CreateCallback(u"\\Callback\\Missing", 0, false, false, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  // Without OBJ_CASE_INSENSITIVE the name must match exactly.
  EXPECT_EQ(CreateCallback(u"\\callback\\kxtest", 0, false, false, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  // Find matches this lower-case name against the object created as \Callback\KxTest. The two
  // successful calls account for the 2 references.
  EXPECT_EQ(system.callbacks.Find(u"\\callback\\kxtest")->references, 2);

  Notified first, second;
  PVOID a = ExRegisterCallback(made, Notify, &first);
  PVOID b = ExRegisterCallback(made, Notify, &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int x = 0, y = 0;
  // One notification reaches every registered callback, each with the same two arguments.
  ExNotifyCallback(made, &x, &y);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(second.calls, (std::vector<std::pair<PVOID, PVOID>>{{&x, &y}}));
  ExUnregisterCallback(a);
  ExUnregisterCallback(b);
  ObDereferenceObject(opened);
  ObDereferenceObject(made);
  // Permanent: it outlives its references.
  ASSERT_TRUE(system.callbacks.Find(u"\\Callback\\KxTest").has_value());
  EXPECT_EQ(system.callbacks.OutstandingReferences(), 0);

  // A temporary one that allows one callback goes with its last reference.
  PCALLBACK_OBJECT single = nullptr;
  // Without OBJ_PERMANENT, and with multiple callbacks disallowed, this object accepts one
  // registration and lives only as long as its references.
  ASSERT_EQ(CreateCallback(u"\\Callback\\One", OBJ_CASE_INSENSITIVE, true, false, &single), STATUS_SUCCESS);
  PVOID only = ExRegisterCallback(single, Notify, &first);
  EXPECT_NE(only, nullptr);
  // The second registration is refused with null while the first is in place.
  EXPECT_EQ(ExRegisterCallback(single, Notify, &second), nullptr);
  ExUnregisterCallback(only);
  ObDereferenceObject(single);
  EXPECT_FALSE(system.callbacks.Find(u"\\Callback\\One").has_value());
  system.callbacks.FailCreations(1);
  // The injected failure makes this single creation fail with insufficient resources.
  EXPECT_EQ(CreateCallback(u"\\Callback\\Two", 0, true, true, &single), STATUS_INSUFFICIENT_RESOURCES);
}

TEST(KernelServices, InterfaceStateChangesAreNotifiedOnceEach) {
  kxsim::System system;
  auto& node = system.CreateDeviceNode("USB\\VID_0001&PID_0002", "5&1&0&1", {});
  const GUID guid = {0xA, 0xB, 0xC, {1, 2, 3, 4, 5, 6, 7, 8}};
  UNICODE_STRING link{};
  // IoRegisterDeviceInterface allocates the link string, which the test must free with
  // RtlFreeUnicodeString.
  ASSERT_EQ(IoRegisterDeviceInterface(&node.pdo, &guid, nullptr, &link), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
  // Repeating a state is refused with its own status, and only real transitions are recorded, so
  // four calls produce two changes.
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
  const auto changes = system.InterfaceChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].enabled);
  EXPECT_FALSE(changes[1].enabled);
  // Length is in bytes, so halving it gives the number of UTF-16 characters in the link.
  EXPECT_EQ(changes[0].symbolicLink, std::u16string(link.Buffer, link.Length / 2));
  RtlFreeUnicodeString(&link);
  system.DestroyDeviceNode(node);
}

}  // namespace
