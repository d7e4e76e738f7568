#include <algorithm>
#include <cstring>

#include "bridge/bridge_state.h"
#include "common/program_constants.h"

namespace kx {
namespace {

TalkEntry FindTalk(HMODULE module) {
  // Through void (*)() so that the compiler accepts the change of signature.
  return reinterpret_cast<TalkEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module, "talk")));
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

}  // namespace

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

  const HandshakeInput input{kInterfaceVersionLowest, kBridgeVersion, kBridgeVersion, g_bridge.init_flags, {0, 0, 0}};
  InitAnswer answer{};
  if (TalkThroughSlot(slot, TalkCall{kOpHandshake, &input, sizeof input, &answer, sizeof answer}) != 0) {
    return false;  // the module stays without an answer and counts as no library
  }
  slot.answer = answer;
  slot.introduced = true;
  if (answer.diagnostics_tag != 0) {
    g_bridge.diag_tag.store(answer.diagnostics_tag);
    g_bridge.diag_capacity.store(answer.diagnostics_capacity);
    g_bridge.status_word.store(0);
  }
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

void ReleaseActiveLibrary(uint32_t reason) {
  LibrarySlot& slot = g_bridge.active;
  if (slot.module == nullptr) return;
  if (slot.introduced) TalkThroughSlot(slot, TalkCall{kOpRelease, &reason, sizeof reason, nullptr, 0});
  FreeLibrary(slot.module);
  slot = LibrarySlot{};
}

}  // namespace kx
