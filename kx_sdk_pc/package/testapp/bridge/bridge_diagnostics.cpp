/*
 * Bridge errors go into a ring in g_bridge guarded by DiagLock, only while DiagTag equals
 * kDiagnosticsTag. Blocks come from the process heap. TakeDiagLogBlock builds a log block under
 * the same lock, and DiscardDiagnostics switches recording off.
 */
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
  // The check without the lock keeps the common "off" case lock-free. The entry is built before
  // locking so the lock is held only for the append.
  if (g_bridge.DiagTag.load(std::memory_order_relaxed) != kDiagnosticsTag) return code;
  const DiagEntry entry{opcode, code, detail, PerformanceCounterNow(), caller, GetCurrentThreadId()};
  AcquireSRWLockExclusive(&g_bridge.DiagLock);
  // Checked again under the lock, so that nothing is recorded after
  // kx_api_exit switched the recorder off and discarded its entries.
  const uint32_t capacity = g_bridge.DiagCapacity.load(std::memory_order_relaxed);
  if (g_bridge.DiagTag.load(std::memory_order_relaxed) == kDiagnosticsTag && capacity != 0) {
    DiagRingAppend(g_bridge.Diag, entry, capacity, HeapMemory());  // no memory: nothing recorded
  }
  ReleaseSRWLockExclusive(&g_bridge.DiagLock);
  return code;
}

void* TakeDiagLogBlock(uint32_t* length) {
  AcquireSRWLockExclusive(&g_bridge.DiagLock);
  void* block = DiagRingTakeLogBlock(g_bridge.Diag, length, HeapMemory());
  ReleaseSRWLockExclusive(&g_bridge.DiagLock);
  return block;
}

// The block came from HeapMemory, so it goes back to the process heap.
void ReleaseDiagLogBlock(void* block) { ReleaseHeapBlock(block); }

void DiscardDiagnostics() {
  AcquireSRWLockExclusive(&g_bridge.DiagLock);
  // Tag and capacity are cleared under the lock, so any recorder past its first check fails its
  // second.
  g_bridge.DiagTag.store(0);
  g_bridge.DiagCapacity.store(0);
  DiagRingReset(g_bridge.Diag, HeapMemory());
  ReleaseSRWLockExclusive(&g_bridge.DiagLock);
}

}  // namespace kx
