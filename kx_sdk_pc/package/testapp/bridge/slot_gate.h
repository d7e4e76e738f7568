// Guards the active library slot. Forwarded calls enter it shared and never
// wait: while a writer holds it (a library is being swapped, loaded or
// released) they are turned away at once, so the writer never starves. Readers
// count themselves in one of several counters, each on its own cache line,
// picked by thread, so concurrent callers do not write the same line.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

inline constexpr uint32_t kGateReaderLines = 16;

struct alignas(64) GateReaderLine {
  std::atomic<uint32_t> Inside{0};
};

struct SlotGate {
  std::atomic<uint32_t> Writer{0};  // 1 while a writer holds or is taking the gate
  GateReaderLine Readers[kGateReaderLines];
};

// Shared side. `threadKey` is any per-thread number (the thread id); leave
// with the same key. Fails without waiting while a writer holds the gate.
bool GateTryEnterShared(SlotGate& gate, uint32_t threadKey);
void GateLeaveShared(SlotGate& gate, uint32_t threadKey);

// Exclusive side, in two steps so that the caller chooses how to wait:
// GateTryClaim turns new readers away (false when another writer has it);
// then wait until GateDrained, do the work, and GateRelease.
bool GateTryClaim(SlotGate& gate);
bool GateDrained(const SlotGate& gate);
void GateRelease(SlotGate& gate);

}  // namespace kx
