// What a test may see and do inside the bridge of its own process besides
// calling the exported functions: the one view into the bridge's state that
// test programs and benchmarks take. It is built into test programs only; the
// bridge keeps no routine or field for tests.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bridge/talk_blocks.h"

namespace kxtest {

// The worker has finished its start: it read the window and tried its first
// load (or deferred it).
bool WorkerStarted();

// The worker has taken the window of this status, mode and duration from the
// change callback; it acts on it in the same turn.
bool WorkerTookWindow(uint32_t status, uint32_t mode, uint32_t duration);

// Puts a loaded copy of the SDK library into the empty active slot and
// introduces the bridge to it, by the routine the worker uses for the copy it
// finds. Waits for the worker's start first, so that the worker never holds
// the slot afterwards and turns the caller's calls away. True when the
// library answered the handshake.
bool AdoptLibrary(HMODULE module);

// Sends the release opcode with `reason` to the active library and unloads
// it, as a swap does.
void ReleaseActiveLibrary(uint32_t reason);

// Takes the active library's state as a swap does, for the next library;
// true when a state blob is now held.
bool CollectActiveLibraryState();
bool HoldsLibraryState();

// The active library's init answer and `talk` entry (zero / null when none).
kx::InitAnswer ActiveAnswer();
kx::TalkEntry ActiveTalk();

// The status word, and whether a scheduled swap waits for the client's next
// update.
int32_t StatusWord();
bool SwapRequested();

}  // namespace kxtest
