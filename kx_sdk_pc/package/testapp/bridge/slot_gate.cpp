#include "bridge/slot_gate.h"

namespace kx {
namespace {

GateReaderLine& LineFor(SlotGate& gate, uint32_t thread_key) {
  // Windows thread ids are multiples of 4.
  return gate.readers[(thread_key >> 2) % kGateReaderLines];
}

}  // namespace

// Reader and writer each write their own flag and then read the other's, all
// sequentially consistent: at least one of them sees the other.
bool GateTryEnterShared(SlotGate& gate, uint32_t thread_key) {
  GateReaderLine& line = LineFor(gate, thread_key);
  line.inside.fetch_add(1, std::memory_order_seq_cst);
  if (gate.writer.load(std::memory_order_seq_cst) == 0) return true;
  line.inside.fetch_sub(1, std::memory_order_release);
  return false;
}

void GateLeaveShared(SlotGate& gate, uint32_t thread_key) {
  LineFor(gate, thread_key).inside.fetch_sub(1, std::memory_order_release);
}

bool GateTryClaim(SlotGate& gate) {
  uint32_t expected = 0;
  return gate.writer.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
}

bool GateDrained(const SlotGate& gate) {
  for (const GateReaderLine& line : gate.readers) {
    if (line.inside.load(std::memory_order_seq_cst) != 0) return false;
  }
  return true;
}

void GateRelease(SlotGate& gate) { gate.writer.store(0, std::memory_order_release); }

}  // namespace kx
