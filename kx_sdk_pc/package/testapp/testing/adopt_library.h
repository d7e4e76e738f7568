// For programs that link the bridge: puts a loaded copy of the SDK library
// into the active slot, by the routine the worker uses for the copy it finds.
#pragma once

#include <windows.h>

#include "bridge/library_slot.h"
#include "bridge/bridge_worker.h"

namespace kxtest {

// Waits for the worker's start (so that it never holds the slot after the
// copy is in and turns the caller's next calls away), then adopts `module`.
// True when the library answered the handshake.
inline bool AdoptLibrary(HMODULE module) {
  const ULONGLONG giveUp = GetTickCount64() + 30000;  // reached only when the worker hangs
  while (kx::LastDecidedWindow().Status == 0 && GetTickCount64() < giveUp) SwitchToThread();
  kx::EnterSlotExclusive();
  const bool introduced = kx::AdoptActiveLibrary(module);
  kx::LeaveSlotExclusive();
  return introduced;
}

}  // namespace kxtest
