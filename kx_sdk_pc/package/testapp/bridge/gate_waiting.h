// How a writer of the slot gate sleeps on Windows: on the gate's own counters,
// with WaitOnAddress, woken by WakeByAddressAll.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "bridge/slot_gate.h"

namespace kx {

inline void WaitOnGateWord(std::atomic<uint32_t>* address, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  WaitOnAddress(address, &expected, sizeof expected, INFINITE);
}

inline void WakeGateWord(std::atomic<uint32_t>* address) { WakeByAddressAll(address); }

inline GateWaiting AddressWaiting() { return GateWaiting{WaitOnGateWord, WakeGateWord}; }

}  // namespace kx
