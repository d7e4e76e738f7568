// Timers and DPCs on the virtual clock. Expiries and queued DPCs run on the
// scheduler's timer thread; a DPC runs there at dispatch level.
#include <algorithm>

#include "kernel_internal.h"
#include "kxsim/system.h"
#include "platform/kernel.h"
#include "platform_assert.h"

namespace {

kxsim::Scheduler& Clock() { return kxsim::System::Current().scheduler; }

// A DPC whose run is being scheduled (its call id is not known yet).
constexpr ULONG64 kDpcBeingQueued = ~0ull;

void TimerExpired(PKTIMER timer, ULONG64 generation);

// Schedules outside the scheduler lock and records the call id only if the generation is
// unchanged. If the timer was set again or cancelled meanwhile, the stale call stays scheduled and
// TimerExpired's generation check drops it.
void ScheduleExpiry(PKTIMER timer, ULONG64 generation, kxsim::Ticks due) {
  auto& clock = Clock();
  const uint64_t id = clock.ScheduleAt(due, [timer, generation] { TimerExpired(timer, generation); });
  auto lock = clock.Locked();
  if (timer->KxGeneration == generation) timer->KxScheduledCall = id;
}

void TimerExpired(PKTIMER timer, ULONG64 generation) {
  auto& clock = Clock();
  PKDPC dpc = nullptr;
  LONG period = 0;
  {
    auto lock = clock.Locked();
    if (timer->KxGeneration != generation) return;  // set again or cancelled meanwhile
    timer->Header.SignalState = 1;
    clock.WakeWaitersLocked(timer);
    period = timer->Period;
    dpc = timer->Dpc;
    timer->KxScheduledCall = 0;
    // A periodic timer is rearmed with the same generation: with period 100, its next expiry is
    // Now + Ms(100), and DueTime records that.
    if (period > 0) timer->DueTime.QuadPart = clock.Now() + kxsim::Ms(period);
  }
  if (period > 0) ScheduleExpiry(timer, generation, clock.Now() + kxsim::Ms(period));
  // The DPC is queued after the lock is released, since KeInsertQueueDpc takes the lock itself.
  if (dpc != nullptr) KeInsertQueueDpc(dpc, nullptr, nullptr);
}

}  // namespace

namespace kxsim::kernel {

// The routine runs at dispatch level, and the caller's previous level is restored afterwards.
void RunDpc(PKDPC dpc) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
  KeLowerIrql(old);
}

}  // namespace kxsim::kernel

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
  auto lock = Clock().Locked();
  dpc->Type = 0x13;
  dpc->DeferredRoutine = deferredRoutine;
  dpc->DeferredContext = deferredContext;
  dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
  // A KxQueuedCall of 0 means the DPC is not queued.
  dpc->KxQueuedCall = 0;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  auto& clock = Clock();
  {
    auto lock = clock.Locked();
    KX_PLATFORM_ASSERT(dpc->DeferredRoutine != nullptr, "DPC queued that was never initialised");
    // A DPC that is already queued keeps its earlier arguments, and FALSE is returned.
    if (dpc->KxQueuedCall != 0) return FALSE;
    // The marker claims the DPC before ScheduleAt returns an id. A removal in that window clears
    // it without cancelling anything, and the scheduled call then finds 0 and does nothing.
    dpc->KxQueuedCall = kDpcBeingQueued;
    dpc->SystemArgument1 = systemArgument1;
    dpc->SystemArgument2 = systemArgument2;
  }
  const uint64_t id = clock.ScheduleAt(clock.Now(), [dpc] {
    {
      auto lock = Clock().Locked();
      if (dpc->KxQueuedCall == 0) return;  // removed from the queue meanwhile
      // The flag is cleared before the routine runs, so the routine may queue its own DPC again.
      dpc->KxQueuedCall = 0;
    }
    kxsim::kernel::RunDpc(dpc);
  });
  auto lock = clock.Locked();
  if (dpc->KxQueuedCall == kDpcBeingQueued) dpc->KxQueuedCall = id;
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
  auto& clock = Clock();
  ULONG64 id;
  {
    auto lock = clock.Locked();
    id = dpc->KxQueuedCall;
    dpc->KxQueuedCall = 0;
  }
  if (id == 0) return FALSE;
  if (id != kDpcBeingQueued) clock.Cancel(id);
  return TRUE;
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  auto lock = Clock().Locked();
  timer->Header.Type = type == NotificationTimer ? KxNotificationTimer : KxSynchronizationTimer;
  timer->Header.SignalState = 0;
  timer->DueTime.QuadPart = 0;
  timer->Period = 0;
  timer->Dpc = nullptr;
  timer->KxScheduledCall = 0;
  timer->KxGeneration = 0;
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  KX_PLATFORM_ASSERT(periodMs >= 0, "timer with a negative period");
  auto& clock = Clock();
  // A due time already in the past is clamped to now, so the expiry is scheduled at once. dueTime
  // is never null here, so DeadlineOf always yields a value.
  const kxsim::Ticks due = std::max(*kxsim::kernel::DeadlineOf(&dueTime), clock.Now());
  ULONG64 previous;
  ULONG64 generation;
  {
    auto lock = clock.Locked();
    KX_PLATFORM_ASSERT(timer->Header.Type == KxNotificationTimer || timer->Header.Type == KxSynchronizationTimer,
                       "KeSetTimer on an object that is not an initialised timer");
    previous = timer->KxScheduledCall;
    // The new generation disowns any earlier expiry call, even one already running that Cancel
    // cannot stop. The signal state is cleared for the new due time.
    generation = ++timer->KxGeneration;
    timer->KxScheduledCall = 0;
    timer->Header.SignalState = 0;
    timer->Period = periodMs;
    timer->Dpc = dpc;
    timer->DueTime.QuadPart = due;
  }
  if (previous != 0) clock.Cancel(previous);
  ScheduleExpiry(timer, generation, due);
  return previous != 0 ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeCancelTimer(PKTIMER timer) {
  auto& clock = Clock();
  ULONG64 pending;
  {
    auto lock = clock.Locked();
    pending = timer->KxScheduledCall;
    timer->KxScheduledCall = 0;
    // The generation bump stops a pending expiry, and Period 0 stops rearming; the signal state is
    // left as it is. TRUE is returned only if a call id was recorded.
    ++timer->KxGeneration;
    timer->Period = 0;
  }
  if (pending != 0) clock.Cancel(pending);
  return pending != 0 ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  auto lock = Clock().Locked();
  return timer->Header.SignalState != 0 ? TRUE : FALSE;
}
