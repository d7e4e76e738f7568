// The bridge's process-wide state on Windows and the routines that reach the
// SDK library through it. Everything here is constant-initialised: the
// exported functions run in processes that map this program as a module, where
// its own start-up code never runs.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "bridge/diag_recorder.h"
#include "bridge/forward.h"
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

// ---- the request channel ----

// Sends one call to the active library: -8 when there is none, when its
// handshake failed, or while a load or swap holds the slot.
int32_t ForwardToActiveLibrary(const TalkCall& call, uint64_t caller);

// Sends one call through a slot's entry without the gate: for the holder of
// the gate's exclusive side (loads, swaps, release).
int32_t TalkThroughSlot(const LibrarySlot& slot, const TalkCall& call);

// The port through which the kx_api_ functions forward.
TalkPort BridgePort();

// ---- the diagnostic recorder ----

// Records one of the bridge's own error returns when the active library asked
// for diagnostics; returns `code`.
int32_t RecordBridgeError(uint32_t opcode, int32_t code, uint32_t detail, uint64_t caller);
// Builds the log block from the recorded entries (null: none); release it with
// ReleaseDiagLogBlock.
void* TakeDiagLogBlock(uint32_t* length);
void ReleaseDiagLogBlock(void* block);
// Switches the recorder off and discards its entries and dropped count.
void DiscardDiagnostics();

// ---- library slots ----

// Holds the gate's exclusive side: waits until no forwarded call is inside.
void EnterSlotExclusive();
void LeaveSlotExclusive();

// Puts a loaded module into the empty active slot and introduces the bridge
// to it (handshake, then the held state and the diagnostic log). The caller
// holds the slot exclusively. Returns true when the library answered the
// handshake; otherwise the module stays in the slot without an answer. The
// slot takes over the module reference either way; false also when the module
// has no `talk` (the slot stays empty and the module is released).
bool AdoptActiveLibrary(HMODULE module);

// Asks the active library for its state (the blob it hands over on a swap)
// and keeps a copy as the held blob, dropping any blob held before; the
// library's block goes back to the process heap. The caller holds the slot
// exclusively.
void CollectActiveLibraryState();

// Drops the held state blob.
void DropHeldState();

// Sends the release opcode with `reason` to the active library and unloads
// it; the slot is empty afterwards. The caller holds the slot exclusively.
void ReleaseActiveLibrary(uint32_t reason);

// A library answered the handshake and serves calls from the active slot.
bool LibraryActive();

// When the active library answered with word 1 set, it is ready: its words 1
// and 3 switch the diagnostic recorder and the status word becomes 0.
void TakeActiveAnswer();

// Brings the newest copy of the library into the empty active slot and
// introduces the bridge to it (a module whose handshake failed is let go
// first). Counts the load in the usage record. The caller holds the slot
// exclusively. True when a library answered the handshake.
bool LoadIntoActiveSlot();

// Unloads a module left in the active slot by a refused handshake, so that it
// does not keep the file during a maintenance window. The caller holds the
// slot exclusively.
void LetGoOfRefusedLibrary();

// Brings the newest copy into the staging slot beside the active library and
// introduces the bridge to it. False, with the staging slot empty, when the
// newest copy is the active module, none loads or it refuses the handshake.
// Worker only; takes no lock (forwarded calls never look at staging).
bool LoadIntoStagingSlot();

// Replaces the active library: takes its state, releases it with `reason`,
// promotes the staging slot (staged swap), unloads the old module and, for a
// reload, brings the newest copy in; the held state goes to the library that
// comes up. Holds the slot exclusively throughout. Worker only.
void SwapLibraries(uint32_t reason);

// kx_api_exit's release: the active library and then a staged one, each sent
// the release opcode with reason 0 and unloaded; the held state is dropped.
// The caller holds the slot exclusively.
void ReleaseLibrariesForExit();

// The swap delay the active library asked for, as a worker timer.
uint32_t ActiveSwapDelayMs();

}  // namespace kx
