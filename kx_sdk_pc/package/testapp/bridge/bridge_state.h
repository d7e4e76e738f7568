// The bridge's process-wide state on Windows. Everything here is
// constant-initialised: the exported functions run in processes that map this
// program as a module, where its own start-up code never runs.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "bridge/diag_recorder.h"
#include "bridge/maintenance_schedule.h"
#include "bridge/slot_gate.h"
#include "bridge/talk_blocks.h"
#include "bridge/usage_record_store.h"

namespace kx {

// A loaded SDK library: the module, its `talk` entry, and its init answer.
struct LibrarySlot {
  HMODULE Module;
  TalkEntry Talk;
  InitAnswer Answer;
  bool Introduced;  // answered the handshake with 0; otherwise it counts as no library
};

// The bridge's life: kx_api_init and kx_api_exit move it, and concurrent
// calls of the two are fenced by it.
enum BridgeLife : int32_t { kLifeNone, kLifeInitialising, kLifeReady, kLifeExiting };

// Longest path the bridge keeps, in UTF-16 units with the terminator.
inline constexpr DWORD kPathUnits = 260;

// The worker's events, all manual-reset.
struct BridgeEvents {
  HANDLE Exit;    // kx_api_exit asks the worker to stop
  HANDLE Done;    // the worker has stopped
  HANDLE Change;  // the change callback stored a new window
  HANDLE Swap;    // kx_api_update asks for the scheduled swap
};

struct BridgeState {
  std::atomic<int32_t> Life{kLifeNone};
  std::atomic<int32_t> StatusWord{-5};  // KX_API_NOT_INITIALIZED
  // The diagnostic recorder's switch: copies of the active init answer's
  // word 1 and word 3.
  std::atomic<uint32_t> DiagTag{0};
  std::atomic<uint32_t> DiagCapacity{0};
  uint32_t InitFlags = 0;

  // The active slot is read by forwarded calls inside the gate's shared side
  // and changed only by the holder of its exclusive side.
  SlotGate Gate;
  LibrarySlot Active{};
  LibrarySlot Staging{};

  // State handed over from a released library to the next one.
  void* HeldBlob = nullptr;
  uint32_t HeldBlobLength = 0;

  // Taken at kx_api_init: the process's executable, whose folder is a
  // candidate place of the library.
  wchar_t ExecutablePath[kPathUnits] = {};
  BridgeUsage Usage{};

  // The worker and its objects, from kx_api_init to kx_api_exit. The mutex
  // is made and closed with the events; nothing waits on it.
  HANDLE Mutex = nullptr;
  BridgeEvents Events{};
  HANDLE Worker = nullptr;
  // Set by the worker when it schedules a swap; kx_api_update takes it and
  // asks for the swap at once.
  std::atomic<bool> SwapRequested{false};

  // Guards what other threads than the worker touch besides the slot: the
  // events (valid while EventsAlive; kx_api_update and the change callback
  // signal them), and the window the change callback stored for the worker.
  SRWLOCK EventsLock = SRWLOCK_INIT;
  bool EventsAlive = false;
  WindowReading NotifiedWindow{};
  uint32_t NotifiedRecheckMs = kTimerOff;

  SRWLOCK DiagLock = SRWLOCK_INIT;
  DiagRing Diag{};
};

extern constinit BridgeState g_bridge;

}  // namespace kx
