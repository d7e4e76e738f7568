#include "testing/bridge_seam.h"

#include "bridge/bridge_state.h"
#include "bridge/gate_waiting.h"
#include "bridge/library_slot.h"

namespace kxtest {
namespace {

using kx::g_bridge;

// Looks at `condition` until it holds, giving up after a bound that only a
// failure reaches. Plain Win32 only: a test host runs this code in a process
// that mapped it as a module, where no C++ run-time start-up ran.
template <typename Condition>
bool PollUntil(Condition condition) {
  const ULONGLONG giveUp = GetTickCount64() + 30000;
  while (!condition()) {
    if (GetTickCount64() >= giveUp) return false;
    Sleep(1);
  }
  return true;
}

// Reads what the worker or a swap may change with the slot's shared side
// held, as a forwarded call does (it is turned away while a swap runs).
template <typename Read>
auto ReadActiveSlot(Read read) {
  const uint32_t thread = GetCurrentThreadId();
  PollUntil([&] { return kx::GateTryEnterShared(g_bridge.Gate, thread, kx::AddressWaiting()); });
  const auto value = read(g_bridge.Active);
  kx::GateLeaveShared(g_bridge.Gate, thread, kx::AddressWaiting());
  return value;
}

}  // namespace

bool WorkerStarted() {
  AcquireSRWLockShared(&g_bridge.EventsLock);
  // The worker stores the window it started with once its first load attempt
  // is over; no reading of the window has status 0.
  const bool started = g_bridge.EventsAlive && g_bridge.NotifiedWindow.Status != 0;
  ReleaseSRWLockShared(&g_bridge.EventsLock);
  return started;
}

bool WorkerTookWindow(uint32_t status, uint32_t mode, uint32_t duration) {
  AcquireSRWLockShared(&g_bridge.EventsLock);
  const kx::WindowReading& stored = g_bridge.NotifiedWindow;
  // The callback signals the change event when it stores a window; the worker
  // resets it when it takes the window, under this lock.
  const bool taken = g_bridge.EventsAlive && stored.Status == status && stored.Mode == mode &&
                     stored.Duration == duration && WaitForSingleObject(g_bridge.Events.Change, 0) == WAIT_TIMEOUT;
  ReleaseSRWLockShared(&g_bridge.EventsLock);
  return taken;
}

bool AdoptLibrary(HMODULE module) {
  if (!PollUntil(WorkerStarted)) return false;
  kx::EnterSlotExclusive();
  const bool introduced = kx::AdoptActiveLibrary(module);
  kx::LeaveSlotExclusive();
  return introduced;
}

void ReleaseActiveLibrary(uint32_t reason) {
  kx::EnterSlotExclusive();
  kx::ReleaseActiveLibrary(reason);
  kx::LeaveSlotExclusive();
}

bool CollectActiveLibraryState() {
  kx::EnterSlotExclusive();
  kx::CollectActiveLibraryState();
  const bool held = g_bridge.HeldBlob != nullptr;
  kx::LeaveSlotExclusive();
  return held;
}

bool HoldsLibraryState() {
  kx::EnterSlotExclusive();
  const bool held = g_bridge.HeldBlob != nullptr;
  kx::LeaveSlotExclusive();
  return held;
}

kx::InitAnswer ActiveAnswer() {
  return ReadActiveSlot([](const kx::LibrarySlot& slot) { return slot.Answer; });
}

kx::TalkEntry ActiveTalk() {
  return ReadActiveSlot([](const kx::LibrarySlot& slot) { return slot.Talk; });
}

int32_t StatusWord() { return g_bridge.StatusWord.load(); }

bool SwapRequested() { return g_bridge.SwapRequested.load(); }

}  // namespace kxtest
