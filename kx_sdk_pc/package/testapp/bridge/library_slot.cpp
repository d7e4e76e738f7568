// The two library slots: bringing a library in (handshake, then the held
// state and the diagnostic log), taking its state, releasing it, and the
// swaps of the worker.
#include <algorithm>
#include <cstring>

#include "bridge/library_slot.h"

#include "bridge/bridge_channel.h"
#include "bridge/bridge_diagnostics.h"
#include "bridge/gate_waiting.h"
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
                             g_bridge.InitFlags,
                             {previous.Word0, previous.DiagnosticsTag, previous.Word2}};
  InitAnswer answer{};
  if (TalkThroughSlot(slot, TalkCall{kOpHandshake, &input, sizeof input, &answer, sizeof answer}) != 0) {
    return false;  // the module stays without an answer and counts as no library
  }
  slot.Answer = answer;
  slot.Introduced = true;
  return true;
}

// Hands the held state blob and the diagnostic log to a library that has just
// come up; both blocks stay the bridge's and are released after the call.
void RunAfterLoadSteps(const LibrarySlot& slot) {
  if (g_bridge.HeldBlob != nullptr) {
    const TakeStateInput input{{slot.Answer.Word0, slot.Answer.DiagnosticsTag, slot.Answer.Word2},
                               0,
                               reinterpret_cast<uintptr_t>(g_bridge.HeldBlob),
                               g_bridge.HeldBlobLength,
                               0};
    TalkThroughSlot(slot, TalkCall{kOpTakeState, &input, sizeof input, nullptr, 0});
    DropHeldState();
  }
  if (slot.Answer.DiagnosticsTag == kDiagnosticsTag) {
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
  LibrarySlot& slot = g_bridge.Active;
  if (slot.Introduced) TalkThroughSlot(slot, TalkCall{kOpRelease, &reason, sizeof reason, nullptr, 0});
  const HMODULE module = slot.Module;
  slot = LibrarySlot{};
  return module;
}

// The active slot takes what the staging slot holds (nothing for an unload
// or a reload); the staging slot is empty afterwards.
void PromoteStaging() {
  g_bridge.Active = g_bridge.Staging;
  g_bridge.Staging = LibrarySlot{};
  TakeActiveAnswer();
}

void Unload(HMODULE module) {
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace

void TakeActiveAnswer() {
  const InitAnswer& answer = g_bridge.Active.Answer;
  if (!g_bridge.Active.Introduced || answer.DiagnosticsTag == 0) return;
  g_bridge.DiagTag.store(answer.DiagnosticsTag);
  g_bridge.DiagCapacity.store(answer.DiagnosticsCapacity);
  g_bridge.StatusWord.store(0);
}

void EnterSlotExclusive() { GateEnterExclusive(g_bridge.Gate, AddressWaiting()); }

void LeaveSlotExclusive() { GateLeaveExclusive(g_bridge.Gate, AddressWaiting()); }

bool AdoptActiveLibrary(HMODULE module) {
  LibrarySlot& slot = g_bridge.Active;
  const TalkEntry talk = FindTalk(module);
  if (talk == nullptr || slot.Module != nullptr) {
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
  if (g_bridge.HeldBlob != nullptr) HeapFree(GetProcessHeap(), 0, g_bridge.HeldBlob);
  g_bridge.HeldBlob = nullptr;
  g_bridge.HeldBlobLength = 0;
}

void CollectActiveLibraryState() {
  DropHeldState();
  const LibrarySlot& slot = g_bridge.Active;
  if (!slot.Introduced) return;
  TalkBlockRef returned{};
  TalkThroughSlot(slot, TalkCall{kOpGetState, nullptr, 0, &returned, sizeof returned});
  if (returned.Address == 0) return;
  void* blob = reinterpret_cast<void*>(static_cast<uintptr_t>(returned.Address));
  // A blob of length 0 hands nothing over; the block is released all the
  // same. The copy takes no more than the heap block holds.
  const SIZE_T blockSize = HeapSize(GetProcessHeap(), 0, blob);
  const uint32_t length = blockSize == static_cast<SIZE_T>(-1)
                              ? 0
                              : static_cast<uint32_t>(std::min<uint64_t>(returned.Length, blockSize));
  if (length != 0) {
    g_bridge.HeldBlob = HeapAlloc(GetProcessHeap(), 0, length);
    if (g_bridge.HeldBlob != nullptr) {
      std::memcpy(g_bridge.HeldBlob, blob, length);
      g_bridge.HeldBlobLength = length;
    }
  }
  HeapFree(GetProcessHeap(), 0, blob);
}

void ReleaseActiveLibrary(uint32_t reason) { Unload(SendActiveRelease(reason)); }

bool LibraryActive() { return g_bridge.Active.Introduced; }

void LetGoOfRefusedLibrary() {
  if (!LibraryActive()) Unload(SendActiveRelease(kReleaseExit));  // never introduced: nothing is sent
}

bool LoadIntoActiveSlot() {
  if (LibraryActive()) return true;
  // A module left by a refused handshake is let go before the search, which
  // may find the same file again.
  LetGoOfRefusedLibrary();
  LoadedLibrary loaded{};
  if (!LoadNewestLibrary(g_bridge.ExecutablePath, &loaded)) {
    BridgeUsageLibraryLoadFailed(g_bridge.Usage);
    return false;
  }
  BridgeUsageLibraryLoaded(g_bridge.Usage, loaded.Registered);
  return AdoptActiveLibrary(loaded.Module);
}

bool LoadIntoStagingSlot() {
  LoadedLibrary loaded{};
  if (!LoadNewestLibrary(g_bridge.ExecutablePath, &loaded)) {
    BridgeUsageLibraryLoadFailed(g_bridge.Usage);
    return false;
  }
  BridgeUsageLibraryLoaded(g_bridge.Usage, loaded.Registered);
  // The newest copy is the one already active: there is nothing to swap to.
  // Loading it again only took one more reference, given back here.
  if (loaded.Module == g_bridge.Active.Module) {
    FreeLibrary(loaded.Module);
    return false;
  }
  LibrarySlot& staging = g_bridge.Staging;
  staging = LibrarySlot{loaded.Module, loaded.Talk, InitAnswer{}, false};
  if (!Introduce(staging, g_bridge.Active.Answer)) {
    FreeLibrary(staging.Module);
    staging = LibrarySlot{};
    return false;
  }
  return true;
}

void SwapLibraries(uint32_t reason) {
  EnterSlotExclusive();
  CollectActiveLibraryState();
  const HMODULE oldModule = SendActiveRelease(reason);
  PromoteStaging();
  if (reason == kReleaseStaged && LibraryActive()) RunAfterLoadSteps(g_bridge.Active);
  Unload(oldModule);
  if (reason == kReleaseReload) LoadIntoActiveSlot();
  LeaveSlotExclusive();
}

void ReleaseLibrariesForExit() {
  DropHeldState();
  ReleaseActiveLibrary(kReleaseExit);
  PromoteStaging();
  ReleaseActiveLibrary(kReleaseExit);
}

uint32_t ActiveSwapDelayMs() { return ClampTimer(g_bridge.Active.Answer.SwapDelayMs & 0xFFFFFFFFu); }

}  // namespace kx
