#include "bridge/bridge_diagnostics.h"

#include "bridge/bridge_state.h"
#include "common/program_constants.h"
#include "common/win_clock.h"

namespace kx {
namespace {

void* HeapBlock(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
void ReleaseHeapBlock(void* block) { HeapFree(GetProcessHeap(), 0, block); }
DiagMemory HeapMemory() { return DiagMemory{HeapBlock, ReleaseHeapBlock}; }

}  // namespace

int32_t RecordBridgeError(uint32_t opcode, int32_t code, uint32_t detail, uint64_t caller) {
  if (g_bridge.diag_tag.load(std::memory_order_relaxed) != kDiagnosticsTag) return code;
  const DiagEntry entry{opcode, code, detail, PerformanceCounterNow(), caller, GetCurrentThreadId()};
  AcquireSRWLockExclusive(&g_bridge.diag_lock);
  // Checked again under the lock, so that nothing is recorded after
  // kx_api_exit switched the recorder off and discarded its entries.
  const uint32_t capacity = g_bridge.diag_capacity.load(std::memory_order_relaxed);
  if (g_bridge.diag_tag.load(std::memory_order_relaxed) == kDiagnosticsTag && capacity != 0) {
    DiagRingAppend(g_bridge.diag, entry, capacity, HeapMemory());  // no memory: nothing recorded
  }
  ReleaseSRWLockExclusive(&g_bridge.diag_lock);
  return code;
}

void* TakeDiagLogBlock(uint32_t* length) {
  AcquireSRWLockExclusive(&g_bridge.diag_lock);
  void* block = DiagRingTakeLogBlock(g_bridge.diag, length, HeapMemory());
  ReleaseSRWLockExclusive(&g_bridge.diag_lock);
  return block;
}

void ReleaseDiagLogBlock(void* block) { ReleaseHeapBlock(block); }

void DiscardDiagnostics() {
  AcquireSRWLockExclusive(&g_bridge.diag_lock);
  g_bridge.diag_tag.store(0);
  g_bridge.diag_capacity.store(0);
  DiagRingReset(g_bridge.diag, HeapMemory());
  ReleaseSRWLockExclusive(&g_bridge.diag_lock);
}

}  // namespace kx
