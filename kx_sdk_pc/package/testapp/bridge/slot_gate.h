// Guards the active library slot. Forwarded calls enter it shared and never
// wait: while a writer holds it (a library is being swapped, loaded or
// released) they are turned away at once, so the writer never starves. Readers
// count themselves in one of several counters, each on its own cache line,
// picked by thread, so concurrent callers do not write the same line.
//
// A writer spins only briefly for the readers inside (and for another writer)
// to leave; then it sleeps until the last of them wakes it, so a call that
// blocks in the library for seconds costs the writer no processor time.
#pragma once

#include <atomic>
#include <cstdint>

namespace kx {

inline constexpr uint32_t kGateReaderLines = 16;
// Rounds a writer checks before it goes to sleep: about a microsecond, the
// length of a forwarded call that does not block.
inline constexpr uint32_t kGateSpins = 256;

struct alignas(64) GateReaderLine {
  std::atomic<uint32_t> Inside{0};
};

struct SlotGate {
  std::atomic<uint32_t> Writer{0};  // 1 while a writer holds or is taking the gate
  GateReaderLine Readers[kGateReaderLines];
};

// How a writer sleeps and is woken: `Wait` blocks while the value at
// `address` equals `expected` (it may also return early); `Wake` wakes every
// thread waiting on `address`. On Windows: WaitOnAddress, WakeByAddressAll.
struct GateWaiting {
  void (*Wait)(std::atomic<uint32_t>* address, uint32_t expected);
  void (*Wake)(std::atomic<uint32_t>* address);
};

// Shared side. `threadKey` is any per-thread number (the thread id); leave
// with the same key. Fails without waiting while a writer holds the gate. A
// reader that leaves last while a writer waits wakes it.
bool GateTryEnterShared(SlotGate& gate, uint32_t threadKey, const GateWaiting& waiting);
void GateLeaveShared(SlotGate& gate, uint32_t threadKey, const GateWaiting& waiting);

// Exclusive side: takes the gate from any other writer, turns new readers
// away, and returns once the readers inside have left.
void GateEnterExclusive(SlotGate& gate, const GateWaiting& waiting);
void GateLeaveExclusive(SlotGate& gate, const GateWaiting& waiting);

}  // namespace kx
