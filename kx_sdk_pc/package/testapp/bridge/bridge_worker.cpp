#include "bridge/bridge_worker.h"

#include <cstdlib>

#include "bridge/bridge_diagnostics.h"
#include "bridge/bridge_state.h"
#include "bridge/kx_api.h"
#include "bridge/library_slot.h"
#include "common/utc_clock.h"
#include "common/win_clock.h"
#include "installer/kx_sdk_installer.h"

namespace kx {
namespace {

// How often the worker, when it stops, asks again to unregister its change
// callback (each try waits up to 250 ms for the watcher): within the 2500 ms
// that kx_api_exit waits for it.
constexpr int kUnregisterTries = 8;

uint64_t NowMs(uint64_t frequency) { return CounterToMs(PerformanceCounterNow(), frequency); }

bool Signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

WindowReading QueryWindow() {
  WindowReading window{};
  window.Status = kx_sdk_installer_query_timeout(&window.Mode, &window.Duration, &window.Start, &window.Seconds);
  return window;
}

// Stores a window for the worker when it differs from the one stored, with
// the recheck it asks for, and wakes the worker. Only while the bridge's
// events exist: a callback that comes after kx_api_exit touches nothing.
void NotifyWindow(const WindowReading& window) {
  AcquireSRWLockExclusive(&g_bridge.EventsLock);
  if (g_bridge.EventsAlive && !SameWindow(window, g_bridge.NotifiedWindow)) {
    g_bridge.NotifiedWindow = window;
    g_bridge.NotifiedRecheckMs = RecheckDelayMs(window);
    SetEvent(g_bridge.Events.Change);
  }
  ReleaseSRWLockExclusive(&g_bridge.EventsLock);
}

// The change callback, on the installer interface's watcher thread.
uint32_t OnWindowChange(uint32_t code, uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start,
                        uint32_t seconds, uint64_t) {
  NotifyWindow(WindowReading{code, mode, duration, start != nullptr ? *start : kx_sdk_installer_time{}, seconds});
  return 0;
}

// What the worker keeps between turns.
struct WorkerState {
  uint64_t CounterFrequency;
  WindowReading Window;
  kx_sdk_installer_time LastStart;  // of the last window whose start was seen
  uint32_t SwapTimer;
  uint32_t RecheckTimer;
  uint32_t PendingSwap;  // 0 none, else the release reason of the swap scheduled
  bool Watched;          // the change callback is registered
};

void LoadActive() {
  EnterSlotExclusive();
  LoadIntoActiveSlot();
  LeaveSlotExclusive();
}

// A swap waits for the library's delay or for the client's next update,
// whichever comes first.
void ScheduleSwap(WorkerState& w, uint32_t reason, uint32_t modeValue) {
  BridgeUsageSwapScheduled(g_bridge.Usage, modeValue);
  w.SwapTimer = ActiveSwapDelayMs();
  w.PendingSwap = reason;
  g_bridge.SwapRequested.store(true);
}

void Start(WorkerState& w) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  std::srand(counter.LowPart);  // this thread's generator, for the stamps of its requests

  w.Window = QueryWindow();
  if ((w.Window.Mode & kModeReload) != 0 && WindowHasStarted(w.Window)) w.LastStart = w.Window.Start;
  w.RecheckTimer = RecheckDelayMs(w.Window);
  if (DefersStart(w.Window)) {
    BridgeUsageStartDeferred(g_bridge.Usage);  // the recheck at the window's end loads
  } else {
    LoadActive();
  }
  // What the change callback, registered next, compares with.
  AcquireSRWLockExclusive(&g_bridge.EventsLock);
  g_bridge.NotifiedWindow = w.Window;
  ReleaseSRWLockExclusive(&g_bridge.EventsLock);
}

// One turn after a wait that did not end the worker.
void Turn(WorkerState& w, uint32_t elapsed) {
  w.SwapTimer = TimerAfterWait(w.SwapTimer, elapsed);
  w.RecheckTimer = TimerAfterWait(w.RecheckTimer, elapsed);
  // A wait names only the first event signalled: look at each.
  const bool swapAsked = Signalled(g_bridge.Events.Swap);
  const bool changed = Signalled(g_bridge.Events.Change);

  if (swapAsked || w.SwapTimer == 0) {
    g_bridge.SwapRequested.store(false);
    if (w.PendingSwap != 0) {
      SwapLibraries(w.PendingSwap);
    } else if (swapAsked) {
      // The client's update set the status word to 2 for a swap that has
      // already happened: the library active is ready.
      TakeActiveAnswer();
    }
    if (swapAsked) ResetEvent(g_bridge.Events.Swap);
    w.SwapTimer = kTimerOff;
    w.PendingSwap = 0;
  }

  if (changed) {
    AcquireSRWLockExclusive(&g_bridge.EventsLock);
    w.Window = g_bridge.NotifiedWindow;
    w.RecheckTimer = g_bridge.NotifiedRecheckMs;
    ResetEvent(g_bridge.Events.Change);
    ReleaseSRWLockExclusive(&g_bridge.EventsLock);
  } else if (w.RecheckTimer == 0) {
    w.Window = QueryWindow();
    w.RecheckTimer = RecheckDelayMs(w.Window);
  }

  switch (ChooseWindowAction(LibraryActive(), w.PendingSwap != 0, w.Window, &w.LastStart)) {
    case WindowAction::kNothing:
      // A module whose handshake failed serves nothing; during a window it
      // would only keep the installer from replacing its file.
      if (!LibraryActive() && g_bridge.Active.Module != nullptr && w.Window.Status == KX_SDK_INSTALLER_IN_PROGRESS) {
        EnterSlotExclusive();
        LetGoOfRefusedLibrary();
        LeaveSlotExclusive();
      }
      break;
    case WindowAction::kLoad:
      LoadActive();
      break;
    case WindowAction::kScheduleUnload:
      ScheduleSwap(w, kReleaseUnload, kModeUnload);
      break;
    case WindowAction::kStage:
      // Counted and scheduled only when a newer library came up beside it.
      if (LoadIntoStagingSlot()) ScheduleSwap(w, kReleaseStaged, kModeStagedSwap);
      break;
    case WindowAction::kScheduleReload:
      ScheduleSwap(w, kReleaseReload, kModeReload);
      break;
  }
  if (!w.Watched) w.RecheckTimer = RecheckWhileUnwatched(w.RecheckTimer);
}

}  // namespace

DWORD WINAPI BridgeWorkerMain(void*) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  WorkerState w{static_cast<uint64_t>(frequency.QuadPart), {}, {}, kTimerOff, kTimerOff, 0, false};
  Start(w);
  const uint32_t registration = kx_sdk_installer_register_changes(OnWindowChange, 0);
  w.Watched = registration == KX_SDK_INSTALLER_OK;
  if (!w.Watched) {
    // One registration per process, and something else holds it (the client
    // itself, or an earlier bridge that could not let go of it): no change
    // reaches this bridge, so it reads the window on its own, and says so in
    // the diagnostic log (init's opcode, -1, the installer interface's code).
    RecordBridgeError(kOpHandshake, KX_API_FAIL, registration, 0);
    w.RecheckTimer = RecheckWhileUnwatched(w.RecheckTimer);
  }
  // The watcher compares with what it read when it registered: a change
  // between the worker's reading and that one would never be reported.
  NotifyWindow(QueryWindow());

  const HANDLE handles[3] = {g_bridge.Events.Exit, g_bridge.Events.Swap, g_bridge.Events.Change};
  for (;;) {
    const uint32_t timeout = NextWaitMs(w.SwapTimer, w.RecheckTimer);
    const uint64_t before = NowMs(w.CounterFrequency);
    const DWORD woken = WaitForMultipleObjects(3, handles, FALSE, timeout);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED || Signalled(g_bridge.Events.Exit)) break;
    Turn(w, woken == WAIT_TIMEOUT ? timeout : ClampTimer(NowMs(w.CounterFrequency) - before));
  }

  if (w.Watched) {
    for (int i = 0; i < kUnregisterTries && kx_sdk_installer_unregister_changes() != KX_SDK_INSTALLER_OK; ++i) {
    }
  }
  SetEvent(g_bridge.Events.Done);
  return 0;
}

}  // namespace kx
