// The two library slots: bringing a library in (handshake, then the held
// state and the diagnostic log), taking its state, releasing it, and the
// swaps of the worker.
#include <algorithm>
#include <cstring>

#include "bridge/library_slot.h"

#include "bridge/bridge_channel.h"
#include "bridge/bridge_diagnostics.h"
#include "bridge/library_discovery.h"
#include "common/program_constants.h"

namespace kx {
namespace {

// Sends the handshake through the slot's entry, handing over words 0 to 2 of
// the answer of the library before (zero when none). Stores the answer and
// marks the slot introduced when the library accepts.
bool Introduce(LibrarySlot& slot, const InitAnswer& previous) {
  const HandshakeInput input{kInterfaceVersionLowest,
                             kBridgeVersion,
                             kBridgeVersion,
                             g_bridge.init_flags,
                             {previous.word0, previous.diagnostics_tag, previous.word2}};
  InitAnswer answer{};
  if (TalkThroughSlot(slot, TalkCall{kOpHandshake, &input, sizeof input, &answer, sizeof answer}) != 0) {
    return false;  // the module stays without an answer and counts as no library
  }
  slot.answer = answer;
  slot.introduced = true;
  return true;
}

// Hands the held state blob and the diagnostic log to a library that has just
// come up; both blocks stay the bridge's and are released after the call.
void RunAfterLoadSteps(const LibrarySlot& slot) {
  if (g_bridge.held_blob != nullptr) {
    const TakeStateInput input{{slot.answer.word0, slot.answer.diagnostics_tag, slot.answer.word2},
                               0,
                               reinterpret_cast<uintptr_t>(g_bridge.held_blob),
                               g_bridge.held_blob_length,
                               0};
    TalkThroughSlot(slot, TalkCall{kOpTakeState, &input, sizeof input, nullptr, 0});
    DropHeldState();
  }
  if (slot.answer.diagnostics_tag == kDiagnosticsTag) {
    uint32_t length = 0;
    void* log = TakeDiagLogBlock(&length);
    if (log != nullptr) {
      const TalkBlockRef input{reinterpret_cast<uintptr_t>(log), length, 0};
      TalkThroughSlot(slot, TalkCall{kOpTakeLog, &input, sizeof input, nullptr, 0});
      ReleaseDiagLogBlock(log);
    }
  }
}

// Sends the release opcode to the active library (if it was ever introduced)
// and takes it out of the slot; the caller unloads the module returned.
HMODULE SendActiveRelease(uint32_t reason) {
  LibrarySlot& slot = g_bridge.active;
  if (slot.introduced) TalkThroughSlot(slot, TalkCall{kOpRelease, &reason, sizeof reason, nullptr, 0});
  const HMODULE module = slot.module;
  slot = LibrarySlot{};
  return module;
}

// The active slot takes what the staging slot holds (nothing for an unload
// or a reload); the staging slot is empty afterwards.
void PromoteStaging() {
  g_bridge.active = g_bridge.staging;
  g_bridge.staging = LibrarySlot{};
  TakeActiveAnswer();
}

void Unload(HMODULE module) {
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace

void TakeActiveAnswer() {
  const InitAnswer& answer = g_bridge.active.answer;
  if (!g_bridge.active.introduced || answer.diagnostics_tag == 0) return;
  g_bridge.diag_tag.store(answer.diagnostics_tag);
  g_bridge.diag_capacity.store(answer.diagnostics_capacity);
  g_bridge.status_word.store(0);
}

void EnterSlotExclusive() {
  while (!GateTryClaim(g_bridge.gate)) SwitchToThread();
  // Forwarded calls are turned away from now on; wait for those inside.
  while (!GateDrained(g_bridge.gate)) SwitchToThread();
}

void LeaveSlotExclusive() { GateRelease(g_bridge.gate); }

bool AdoptActiveLibrary(HMODULE module) {
  LibrarySlot& slot = g_bridge.active;
  const TalkEntry talk = FindTalk(module);
  if (talk == nullptr || slot.module != nullptr) {
    FreeLibrary(module);
    return false;
  }
  slot = LibrarySlot{module, talk, InitAnswer{}, false};
  if (!Introduce(slot, InitAnswer{})) return false;
  TakeActiveAnswer();
  RunAfterLoadSteps(slot);
  return true;
}

void DropHeldState() {
  if (g_bridge.held_blob != nullptr) HeapFree(GetProcessHeap(), 0, g_bridge.held_blob);
  g_bridge.held_blob = nullptr;
  g_bridge.held_blob_length = 0;
}

void CollectActiveLibraryState() {
  DropHeldState();
  const LibrarySlot& slot = g_bridge.active;
  if (!slot.introduced) return;
  TalkBlockRef returned{};
  TalkThroughSlot(slot, TalkCall{kOpGetState, nullptr, 0, &returned, sizeof returned});
  if (returned.address == 0) return;
  void* blob = reinterpret_cast<void*>(static_cast<uintptr_t>(returned.address));
  // A blob of length 0 hands nothing over; the block is released all the
  // same. The copy takes no more than the heap block holds.
  const SIZE_T block_size = HeapSize(GetProcessHeap(), 0, blob);
  const uint32_t length = block_size == static_cast<SIZE_T>(-1)
                              ? 0
                              : static_cast<uint32_t>(std::min<uint64_t>(returned.length, block_size));
  if (length != 0) {
    g_bridge.held_blob = HeapAlloc(GetProcessHeap(), 0, length);
    if (g_bridge.held_blob != nullptr) {
      std::memcpy(g_bridge.held_blob, blob, length);
      g_bridge.held_blob_length = length;
    }
  }
  HeapFree(GetProcessHeap(), 0, blob);
}

void ReleaseActiveLibrary(uint32_t reason) { Unload(SendActiveRelease(reason)); }

bool LibraryActive() { return g_bridge.active.introduced; }

void LetGoOfRefusedLibrary() {
  if (!LibraryActive()) Unload(SendActiveRelease(kReleaseExit));  // never introduced: nothing is sent
}

bool LoadIntoActiveSlot() {
  if (LibraryActive()) return true;
  // A module left by a refused handshake is let go before the search, which
  // may find the same file again.
  LetGoOfRefusedLibrary();
  LoadedLibrary loaded{};
  if (!LoadNewestLibrary(g_bridge.executable_path, &loaded)) {
    BridgeUsageLibraryLoadFailed(g_bridge.usage);
    return false;
  }
  BridgeUsageLibraryLoaded(g_bridge.usage, loaded.registered);
  return AdoptActiveLibrary(loaded.module);
}

bool LoadIntoStagingSlot() {
  LoadedLibrary loaded{};
  if (!LoadNewestLibrary(g_bridge.executable_path, &loaded)) {
    BridgeUsageLibraryLoadFailed(g_bridge.usage);
    return false;
  }
  BridgeUsageLibraryLoaded(g_bridge.usage, loaded.registered);
  // The newest copy is the one already active: there is nothing to swap to.
  // Loading it again only took one more reference, given back here.
  if (loaded.module == g_bridge.active.module) {
    FreeLibrary(loaded.module);
    return false;
  }
  LibrarySlot& staging = g_bridge.staging;
  staging = LibrarySlot{loaded.module, loaded.talk, InitAnswer{}, false};
  if (!Introduce(staging, g_bridge.active.answer)) {
    FreeLibrary(staging.module);
    staging = LibrarySlot{};
    return false;
  }
  return true;
}

void SwapLibraries(uint32_t reason) {
  EnterSlotExclusive();
  CollectActiveLibraryState();
  const HMODULE old_module = SendActiveRelease(reason);
  PromoteStaging();
  if (reason == kReleaseStaged && LibraryActive()) RunAfterLoadSteps(g_bridge.active);
  Unload(old_module);
  if (reason == kReleaseReload) LoadIntoActiveSlot();
  LeaveSlotExclusive();
}

void ReleaseLibrariesForExit() {
  DropHeldState();
  ReleaseActiveLibrary(kReleaseExit);
  PromoteStaging();
  ReleaseActiveLibrary(kReleaseExit);
}

uint32_t ActiveSwapDelayMs() { return ClampTimer(g_bridge.active.answer.swap_delay_ms & 0xFFFFFFFFu); }

}  // namespace kx
