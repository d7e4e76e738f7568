// For programs that link the bridge: puts a loaded copy of the SDK library
// into the active slot, by the routine the worker uses for the copy it finds.
#pragma once

#include <windows.h>

#include "bridge/bridge_state.h"

namespace kxtest {

// The worker started by kx_api_init has made its start decision: its own
// search for a library, which holds the slot, is over.
inline bool BridgeWorkerStarted() {
  AcquireSRWLockShared(&kx::g_bridge.events_lock);
  const bool started = kx::g_bridge.decided_window.status != 0;
  ReleaseSRWLockShared(&kx::g_bridge.events_lock);
  return started;
}

// Waits for the worker's start (so that it never holds the slot after the
// copy is in and turns the caller's next calls away), then adopts `module`.
// True when the library answered the handshake.
inline bool AdoptLibrary(HMODULE module) {
  const ULONGLONG give_up = GetTickCount64() + 30000;  // reached only when the worker hangs
  while (!BridgeWorkerStarted() && GetTickCount64() < give_up) SwitchToThread();
  kx::EnterSlotExclusive();
  const bool introduced = kx::AdoptActiveLibrary(module);
  kx::LeaveSlotExclusive();
  return introduced;
}

}  // namespace kxtest
