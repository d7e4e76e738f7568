#include "bridge/slot_gate.h"

namespace kx {
namespace {

GateReaderLine& LineFor(SlotGate& gate, uint32_t threadKey) {
  // Windows thread ids are multiples of 4.
  return gate.Readers[(threadKey >> 2) % kGateReaderLines];
}

}  // namespace

// Reader and writer each write their own flag and then read the other's, all
// sequentially consistent: at least one of them sees the other.
bool GateTryEnterShared(SlotGate& gate, uint32_t threadKey) {
  GateReaderLine& line = LineFor(gate, threadKey);
  line.Inside.fetch_add(1, std::memory_order_seq_cst);
  if (gate.Writer.load(std::memory_order_seq_cst) == 0) return true;
  line.Inside.fetch_sub(1, std::memory_order_release);
  return false;
}

void GateLeaveShared(SlotGate& gate, uint32_t threadKey) {
  LineFor(gate, threadKey).Inside.fetch_sub(1, std::memory_order_release);
}

bool GateTryClaim(SlotGate& gate) {
  uint32_t expected = 0;
  return gate.Writer.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

bool GateDrained(const SlotGate& gate) {
  for (const GateReaderLine& line : gate.Readers) {
    if (line.Inside.load(std::memory_order_seq_cst) != 0) return false;
  }
  return true;
}

void GateRelease(SlotGate& gate) { gate.Writer.store(0, std::memory_order_release); }

}  // namespace kx
