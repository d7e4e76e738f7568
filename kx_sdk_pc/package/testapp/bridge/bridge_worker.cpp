#include "bridge/bridge_worker.h"

#include <cstdlib>

#include "bridge/bridge_state.h"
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
  window.status = kx_sdk_installer_query_timeout(&window.mode, &window.duration, &window.start, &window.seconds);
  return window;
}

// Stores a window for the worker when it differs from the one stored, with
// the recheck it asks for, and wakes the worker. Only while the bridge's
// events exist: a callback that comes after kx_api_exit touches nothing.
void NotifyWindow(const WindowReading& window) {
  AcquireSRWLockExclusive(&g_bridge.events_lock);
  if (g_bridge.events_alive && !SameWindow(window, g_bridge.notified_window)) {
    g_bridge.notified_window = window;
    g_bridge.notified_recheck_ms = RecheckDelayMs(window);
    SetEvent(g_bridge.events.change);
  }
  ReleaseSRWLockExclusive(&g_bridge.events_lock);
}

// The change callback, on the installer interface's watcher thread.
uint32_t OnWindowChange(uint32_t code, uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start,
                        uint32_t seconds, uint64_t) {
  NotifyWindow(WindowReading{code, mode, duration, start != nullptr ? *start : kx_sdk_installer_time{}, seconds});
  return 0;
}

void NoteDecided(const WindowReading& window) {
  AcquireSRWLockExclusive(&g_bridge.events_lock);
  g_bridge.decided_window = window;
  ReleaseSRWLockExclusive(&g_bridge.events_lock);
}

// What the worker keeps between turns.
struct WorkerState {
  uint64_t counter_frequency;
  WindowReading window;
  kx_sdk_installer_time last_start;  // of the last window whose start was seen
  uint32_t swap_timer;
  uint32_t recheck_timer;
  uint32_t pending_swap;  // 0 none, else the release reason of the swap scheduled
};

void LoadActive() {
  EnterSlotExclusive();
  LoadIntoActiveSlot();
  LeaveSlotExclusive();
}

// A swap waits for the library's delay or for the client's next update,
// whichever comes first.
void ScheduleSwap(WorkerState& w, uint32_t reason, uint32_t mode_value) {
  BridgeUsageSwapScheduled(g_bridge.usage, mode_value);
  w.swap_timer = ActiveSwapDelayMs();
  w.pending_swap = reason;
  g_bridge.swap_requested.store(true);
}

void Start(WorkerState& w) {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  std::srand(counter.LowPart);  // this thread's generator, for the stamps of its requests

  w.window = QueryWindow();
  if ((w.window.mode & kModeReload) != 0 && WindowHasStarted(w.window)) w.last_start = w.window.start;
  w.recheck_timer = RecheckDelayMs(w.window);
  AcquireSRWLockExclusive(&g_bridge.events_lock);
  g_bridge.notified_window = w.window;  // what the change callback compares with
  ReleaseSRWLockExclusive(&g_bridge.events_lock);

  if (DefersStart(w.window)) {
    BridgeUsageStartDeferred(g_bridge.usage);  // the recheck at the window's end loads
  } else {
    LoadActive();
  }
  NoteDecided(w.window);
}

// One turn after a wait that did not end the worker.
void Turn(WorkerState& w, uint32_t elapsed) {
  w.swap_timer = TimerAfterWait(w.swap_timer, elapsed);
  w.recheck_timer = TimerAfterWait(w.recheck_timer, elapsed);
  // A wait names only the first event signalled: look at each.
  const bool swap_asked = Signalled(g_bridge.events.swap);
  const bool changed = Signalled(g_bridge.events.change);

  if (swap_asked || w.swap_timer == 0) {
    g_bridge.swap_requested.store(false);
    if (w.pending_swap != 0) {
      SwapLibraries(w.pending_swap);
    } else if (swap_asked) {
      // The client's update set the status word to 2 for a swap that has
      // already happened: the library active is ready.
      TakeActiveAnswer();
    }
    if (swap_asked) ResetEvent(g_bridge.events.swap);
    w.swap_timer = kTimerOff;
    w.pending_swap = 0;
  }

  if (changed) {
    AcquireSRWLockExclusive(&g_bridge.events_lock);
    w.window = g_bridge.notified_window;
    w.recheck_timer = g_bridge.notified_recheck_ms;
    ResetEvent(g_bridge.events.change);
    ReleaseSRWLockExclusive(&g_bridge.events_lock);
  } else if (w.recheck_timer == 0) {
    w.window = QueryWindow();
    w.recheck_timer = RecheckDelayMs(w.window);
  }

  switch (ChooseWindowAction(LibraryActive(), w.pending_swap != 0, w.window, &w.last_start)) {
    case WindowAction::kNothing:
      // A module whose handshake failed serves nothing; during a window it
      // would only keep the installer from replacing its file.
      if (!LibraryActive() && g_bridge.active.module != nullptr && w.window.status == KX_SDK_INSTALLER_IN_PROGRESS) {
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
  NoteDecided(w.window);
}

}  // namespace

WindowReading LastDecidedWindow() {
  AcquireSRWLockShared(&g_bridge.events_lock);
  const WindowReading window = g_bridge.decided_window;
  ReleaseSRWLockShared(&g_bridge.events_lock);
  return window;
}

DWORD WINAPI BridgeWorkerMain(void*) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  WorkerState w{static_cast<uint64_t>(frequency.QuadPart), {}, {}, kTimerOff, kTimerOff, 0};
  Start(w);
  const bool registered = kx_sdk_installer_register_changes(OnWindowChange, 0) == KX_SDK_INSTALLER_OK;
  // The watcher compares with what it read when it registered: a change
  // between the worker's reading and that one would never be reported.
  NotifyWindow(QueryWindow());

  const HANDLE handles[3] = {g_bridge.events.exit, g_bridge.events.swap, g_bridge.events.change};
  for (;;) {
    const uint32_t timeout = NextWaitMs(w.swap_timer, w.recheck_timer);
    const uint64_t before = NowMs(w.counter_frequency);
    const DWORD woken = WaitForMultipleObjects(3, handles, FALSE, timeout);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED || Signalled(g_bridge.events.exit)) break;
    Turn(w, woken == WAIT_TIMEOUT ? timeout : ClampTimer(NowMs(w.counter_frequency) - before));
  }

  if (registered) {
    for (int i = 0; i < kUnregisterTries && kx_sdk_installer_unregister_changes() != KX_SDK_INSTALLER_OK; ++i) {
    }
  }
  SetEvent(g_bridge.events.done);
  return 0;
}

}  // namespace kx
