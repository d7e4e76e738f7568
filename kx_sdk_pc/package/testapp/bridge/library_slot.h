// The two library slots on Windows: bringing a library in, taking its state,
// releasing it, and the worker's swaps.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bridge/bridge_state.h"

namespace kx {

// Holds the gate's exclusive side: waits, asleep after a short spin, until no
// forwarded call is inside.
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
