/*
 * StartBridge makes the mutex, four manual-reset events and the worker thread. StopBridge signals
 * Exit, waits for Done and then for the thread, and releases the libraries under the slot's
 * exclusive side. EventsAlive, under EventsLock, tells other paths whether the event handles may
 * still be set. The status word is 2 from start until a library answers, and -5 after a stop.
 */
#include "bridge/bridge_lifecycle.h"

#include "bridge/bridge_diagnostics.h"
#include "bridge/bridge_state.h"
#include "bridge/bridge_worker.h"
#include "bridge/library_slot.h"

namespace kx {
namespace {

// One budget in milliseconds shared by both of StopBridge's waits.
constexpr DWORD kWorkerStopMs = 2500;

HANDLE ManualResetEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Nulling each handle after closing it means a second pass, on a failure path or at stop, never
// closes it again.
void CloseIfMade(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

void CloseWorkerObjects() {
  CloseIfMade(g_bridge.Worker);
  CloseIfMade(g_bridge.Events.Exit);
  CloseIfMade(g_bridge.Events.Done);
  CloseIfMade(g_bridge.Events.Change);
  CloseIfMade(g_bridge.Events.Swap);
  CloseIfMade(g_bridge.Mutex);
}

// Each switch also forgets the last notified window reading and turns the recheck timer off.
void SetEventsAlive(bool alive) {
  AcquireSRWLockExclusive(&g_bridge.EventsLock);
  g_bridge.EventsAlive = alive;
  g_bridge.NotifiedWindow = WindowReading{};
  g_bridge.NotifiedRecheckMs = kTimerOff;
  ReleaseSRWLockExclusive(&g_bridge.EventsLock);
}

}  // namespace

int32_t StartBridge(uint32_t flags, uint32_t* detail) {
  *detail = 0;
  const DWORD length = GetModuleFileNameW(nullptr, g_bridge.ExecutablePath, kPathUnits);
  // A path that fills the buffer may be truncated, so it is treated as no path.
  if (length == 0 || length >= kPathUnits) g_bridge.ExecutablePath[0] = 0;  // no folder to look in
  BridgeUsagePrepare(g_bridge.Usage, g_bridge.ExecutablePath);
  g_bridge.InitFlags = flags;
  g_bridge.StatusWord.store(2);  // KX_API_WAITING_SDK_CONNECTION until a library answers

  g_bridge.Mutex = CreateMutexW(nullptr, FALSE, nullptr);
  g_bridge.Events = BridgeEvents{ManualResetEvent(), ManualResetEvent(), ManualResetEvent(), ManualResetEvent()};
  *detail = (g_bridge.Mutex == nullptr ? 1u : 0u) | (g_bridge.Events.Exit == nullptr ? 2u : 0u) |
            (g_bridge.Events.Done == nullptr ? 4u : 0u) | (g_bridge.Events.Change == nullptr ? 8u : 0u) |
            (g_bridge.Events.Swap == nullptr ? 16u : 0u);
  if (*detail != 0) {
    CloseWorkerObjects();
    return -3;  // KX_API_OUT_OF_MEMORY
  }
  // Cleared before the worker starts, so a request left over from an earlier session cannot
  // trigger a swap.
  g_bridge.SwapRequested.store(false);
  SetEventsAlive(true);
  g_bridge.Worker = CreateThread(nullptr, 0, BridgeWorkerMain, nullptr, 0, nullptr);
  if (g_bridge.Worker == nullptr) {
    SetEventsAlive(false);
    CloseWorkerObjects();
    return -3;
  }
  return 0;
}

int32_t StopBridge() {
  const ULONGLONG deadline = GetTickCount64() + kWorkerStopMs;
  SetEvent(g_bridge.Events.Exit);
  // If Done is not signalled in time, the call returns without closing anything or releasing the
  // libraries.
  if (WaitForSingleObject(g_bridge.Events.Done, kWorkerStopMs) != WAIT_OBJECT_0) return -1;  // KX_API_FAIL
  // The worker is past its last step; let its thread leave this module's code
  // too, which a client may unload right after kx_api_exit.
  const ULONGLONG now = GetTickCount64();
  // Waits only for what remains of the shared deadline, or not at all once it has passed.
  WaitForSingleObject(g_bridge.Worker, now < deadline ? static_cast<DWORD>(deadline - now) : 0);

  // From here on the change callback and kx_api_update leave the events alone.
  SetEventsAlive(false);
  EnterSlotExclusive();
  ReleaseLibrariesForExit();
  LeaveSlotExclusive();
  CloseWorkerObjects();
  g_bridge.SwapRequested.store(false);
  g_bridge.StatusWord.store(-5);  // KX_API_NOT_INITIALIZED
  DiscardDiagnostics();
  return 0;
}

// The relaxed load skips the common case cheaply. The exchange lets just one of several racing
// callers go on. Swap is set only while EventsAlive, because StopBridge closes the handles after
// clearing it.
void AskForScheduledSwap(void*) {
  if (!g_bridge.SwapRequested.load(std::memory_order_relaxed)) return;
  if (!g_bridge.SwapRequested.exchange(false)) return;
  g_bridge.StatusWord.store(2);
  AcquireSRWLockShared(&g_bridge.EventsLock);
  if (g_bridge.EventsAlive) SetEvent(g_bridge.Events.Swap);
  ReleaseSRWLockShared(&g_bridge.EventsLock);
}

}  // namespace kx
