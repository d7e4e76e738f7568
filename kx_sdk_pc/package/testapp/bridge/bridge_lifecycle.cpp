#include "bridge/bridge_lifecycle.h"

#include "bridge/bridge_diagnostics.h"
#include "bridge/bridge_state.h"
#include "bridge/bridge_worker.h"
#include "bridge/library_slot.h"

namespace kx {
namespace {

constexpr DWORD kWorkerStopMs = 2500;

HANDLE ManualResetEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseIfMade(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

void CloseWorkerObjects() {
  CloseIfMade(g_bridge.worker);
  CloseIfMade(g_bridge.events.exit);
  CloseIfMade(g_bridge.events.done);
  CloseIfMade(g_bridge.events.change);
  CloseIfMade(g_bridge.events.swap);
  CloseIfMade(g_bridge.mutex);
}

void SetEventsAlive(bool alive) {
  AcquireSRWLockExclusive(&g_bridge.events_lock);
  g_bridge.events_alive = alive;
  g_bridge.notified_window = WindowReading{};
  g_bridge.notified_recheck_ms = kTimerOff;
  g_bridge.decided_window = WindowReading{};
  ReleaseSRWLockExclusive(&g_bridge.events_lock);
}

}  // namespace

int32_t StartBridge(uint32_t flags, uint32_t* detail) {
  *detail = 0;
  const DWORD length = GetModuleFileNameW(nullptr, g_bridge.executable_path, kPathUnits);
  if (length == 0 || length >= kPathUnits) g_bridge.executable_path[0] = 0;  // no folder to look in
  BridgeUsagePrepare(g_bridge.usage, g_bridge.executable_path);
  g_bridge.init_flags = flags;
  g_bridge.status_word.store(2);  // KX_API_WAITING_SDK_CONNECTION until a library answers

  g_bridge.mutex = CreateMutexW(nullptr, FALSE, nullptr);
  g_bridge.events = BridgeEvents{ManualResetEvent(), ManualResetEvent(), ManualResetEvent(), ManualResetEvent()};
  *detail = (g_bridge.mutex == nullptr ? 1u : 0u) | (g_bridge.events.exit == nullptr ? 2u : 0u) |
            (g_bridge.events.done == nullptr ? 4u : 0u) | (g_bridge.events.change == nullptr ? 8u : 0u) |
            (g_bridge.events.swap == nullptr ? 16u : 0u);
  if (*detail != 0) {
    CloseWorkerObjects();
    return -3;  // KX_API_OUT_OF_MEMORY
  }
  g_bridge.swap_requested.store(false);
  SetEventsAlive(true);
  g_bridge.worker = CreateThread(nullptr, 0, BridgeWorkerMain, nullptr, 0, nullptr);
  if (g_bridge.worker == nullptr) {
    SetEventsAlive(false);
    CloseWorkerObjects();
    return -3;
  }
  return 0;
}

int32_t StopBridge() {
  const ULONGLONG deadline = GetTickCount64() + kWorkerStopMs;
  SetEvent(g_bridge.events.exit);
  if (WaitForSingleObject(g_bridge.events.done, kWorkerStopMs) != WAIT_OBJECT_0) return -1;  // KX_API_FAIL
  // The worker is past its last step; let its thread leave this module's code
  // too, which a client may unload right after kx_api_exit.
  const ULONGLONG now = GetTickCount64();
  WaitForSingleObject(g_bridge.worker, now < deadline ? static_cast<DWORD>(deadline - now) : 0);

  // From here on the change callback and kx_api_update leave the events alone.
  SetEventsAlive(false);
  EnterSlotExclusive();
  ReleaseLibrariesForExit();
  LeaveSlotExclusive();
  CloseWorkerObjects();
  g_bridge.swap_requested.store(false);
  g_bridge.status_word.store(-5);  // KX_API_NOT_INITIALIZED
  DiscardDiagnostics();
  return 0;
}

void AskForScheduledSwap(void*) {
  if (!g_bridge.swap_requested.load(std::memory_order_relaxed)) return;
  if (!g_bridge.swap_requested.exchange(false)) return;
  g_bridge.status_word.store(2);
  AcquireSRWLockShared(&g_bridge.events_lock);
  if (g_bridge.events_alive) SetEvent(g_bridge.events.swap);
  ReleaseSRWLockShared(&g_bridge.events_lock);
}

}  // namespace kx
