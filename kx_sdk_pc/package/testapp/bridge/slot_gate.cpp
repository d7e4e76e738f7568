#include "bridge/slot_gate.h"

namespace kx {
namespace {

GateReaderLine& LineFor(SlotGate& gate, uint32_t threadKey) {
  // Windows thread ids are multiples of 4.
  return gate.Readers[(threadKey >> 2) % kGateReaderLines];
}

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Until `done` holds: a short spin, then sleeps on `address` for as long as
// it keeps the value seen (each change wakes the sleeper to look again).
template <typename Done>
void WaitUntilDone(std::atomic<uint32_t>& address, const GateWaiting& waiting, Done done) {
  for (uint32_t spin = 0; spin < kGateSpins; ++spin) {
    if (done()) return;
    CpuPause();
  }
  for (;;) {
    const uint32_t seen = address.load(std::memory_order_seq_cst);
    if (done()) return;
    waiting.Wait(&address, seen);
  }
}

// A reader's counter goes down; when it reaches 0 while a writer holds the
// gate, the writer may be asleep on it. Reader and writer each write their
// own flag and then read the other's, all sequentially consistent: at least
// one of them sees the other, so either the writer sees 0 or the reader wakes it.
void LeaveLine(SlotGate& gate, GateReaderLine& line, const GateWaiting& waiting) {
  if (line.Inside.fetch_sub(1, std::memory_order_seq_cst) == 1 && gate.Writer.load(std::memory_order_seq_cst) != 0) {
    waiting.Wake(&line.Inside);
  }
}

}  // namespace

bool GateTryEnterShared(SlotGate& gate, uint32_t threadKey, const GateWaiting& waiting) {
  GateReaderLine& line = LineFor(gate, threadKey);
  line.Inside.fetch_add(1, std::memory_order_seq_cst);
  if (gate.Writer.load(std::memory_order_seq_cst) == 0) return true;
  LeaveLine(gate, line, waiting);
  return false;
}

void GateLeaveShared(SlotGate& gate, uint32_t threadKey, const GateWaiting& waiting) {
  LeaveLine(gate, LineFor(gate, threadKey), waiting);
}

void GateEnterExclusive(SlotGate& gate, const GateWaiting& waiting) {
  WaitUntilDone(gate.Writer, waiting, [&] {
    uint32_t expected = 0;
    return gate.Writer.compare_exchange_strong(expected, 1, std::memory_order_seq_cst);
  });
  // Readers are turned away from now on; wait for those inside.
  for (GateReaderLine& line : gate.Readers) {
    WaitUntilDone(line.Inside, waiting, [&] { return line.Inside.load(std::memory_order_seq_cst) == 0; });
  }
}

void GateLeaveExclusive(SlotGate& gate, const GateWaiting& waiting) {
  gate.Writer.store(0, std::memory_order_seq_cst);
  waiting.Wake(&gate.Writer);  // another writer may be asleep on it
}

}  // namespace kx
