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
  HMODULE module;
  TalkEntry talk;
  InitAnswer answer;
  bool introduced;  // answered the handshake with 0; otherwise it counts as no library
};

// The bridge's life: kx_api_init and kx_api_exit move it, and concurrent
// calls of the two are fenced by it.
enum BridgeLife : int32_t { kLifeNone, kLifeInitialising, kLifeReady, kLifeExiting };

// Longest path the bridge keeps, in UTF-16 units with the terminator.
inline constexpr DWORD kPathUnits = 260;

// The worker's events, all manual-reset.
struct BridgeEvents {
  HANDLE exit;    // kx_api_exit asks the worker to stop
  HANDLE done;    // the worker has stopped
  HANDLE change;  // the change callback stored a new window
  HANDLE swap;    // kx_api_update asks for the scheduled swap
};

struct BridgeState {
  std::atomic<int32_t> life{kLifeNone};
  std::atomic<int32_t> status_word{-5};  // KX_API_NOT_INITIALIZED
  // The diagnostic recorder's switch: copies of the active init answer's
  // word 1 and word 3.
  std::atomic<uint32_t> diag_tag{0};
  std::atomic<uint32_t> diag_capacity{0};
  uint32_t init_flags = 0;

  // The active slot is read by forwarded calls inside the gate's shared side
  // and changed only by the holder of its exclusive side.
  SlotGate gate;
  LibrarySlot active{};
  LibrarySlot staging{};

  // State handed over from a released library to the next one.
  void* held_blob = nullptr;
  uint32_t held_blob_length = 0;

  // Taken at kx_api_init: the process's executable, whose folder is a
  // candidate place of the library.
  wchar_t executable_path[kPathUnits] = {};
  BridgeUsage usage{};

  // The worker and its objects, from kx_api_init to kx_api_exit. The mutex
  // is made and closed with the events; nothing waits on it.
  HANDLE mutex = nullptr;
  BridgeEvents events{};
  HANDLE worker = nullptr;
  // Set by the worker when it schedules a swap; kx_api_update takes it and
  // asks for the swap at once.
  std::atomic<bool> swap_requested{false};

  // Guards what other threads than the worker touch besides the slot: the
  // events (valid while events_alive; kx_api_update and the change callback
  // signal them), and the window the change callback stored for the worker.
  SRWLOCK events_lock = SRWLOCK_INIT;
  bool events_alive = false;
  WindowReading notified_window{};
  uint32_t notified_recheck_ms = kTimerOff;
  // The window the worker last acted on (LastDecidedWindow).
  WindowReading decided_window{};

  SRWLOCK diag_lock = SRWLOCK_INIT;
  DiagRing diag{};
};

extern constinit BridgeState g_bridge;

}  // namespace kx
