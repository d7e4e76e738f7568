/*
 * Keeps the recorder's ring of diagnostic entries. An append first drops the oldest entries until
 * one more fits under the capacity, counting each in Dropped. When every slot is used it grows the
 * storage, first to 8 slots and then by doubling, never past the capacity. Taking the log block
 * writes a header and the entries, oldest first, into one block and empties the ring. Growing and
 * taking both unwrap the ring through CopyInOrder.
 */
#include "bridge/diag_recorder.h"

#include <algorithm>
#include <cstring>

namespace kx {
namespace {

// Size of the first allocation; each later growth doubles the slot count.
constexpr uint32_t kFirstSlotCount = 8;
// The log block's length is a u32: never keep more entries than it can carry.
constexpr uint32_t kMostEntries = (UINT32_MAX - sizeof(DiagLogHeader)) / sizeof(DiagEntry);

// Moves the entries, oldest first, into `target`.
void CopyInOrder(const DiagRing& ring, DiagEntry* target) {
  // Two runs unwrap the ring. With SlotCount 8, Oldest 6 and Count 5, firstRun is 2 (slots 6 and
  // 7), then slots 0..2 follow.
  const uint32_t firstRun = std::min(ring.Count, ring.SlotCount - ring.Oldest);
  std::memcpy(target, ring.Slots + ring.Oldest, firstRun * sizeof(DiagEntry));
  std::memcpy(target + firstRun, ring.Slots, (ring.Count - firstRun) * sizeof(DiagEntry));
}

bool Grow(DiagRing& ring, uint32_t capacity, const DiagMemory& memory) {
  // With SlotCount 8 and capacity 12, wanted is 16 and slotCount is 12. When the allocation fails,
  // the ring is left as it was.
  const uint64_t wanted = std::max<uint64_t>(kFirstSlotCount, uint64_t{ring.SlotCount} * 2);
  const uint32_t slotCount = static_cast<uint32_t>(std::min<uint64_t>(wanted, capacity));
  auto* slots = static_cast<DiagEntry*>(memory.Allocate(size_t{slotCount} * sizeof(DiagEntry)));
  if (slots == nullptr) return false;
  if (ring.Count != 0) CopyInOrder(ring, slots);
  if (ring.Slots != nullptr) memory.Release(ring.Slots);
  ring.Slots = slots;
  ring.SlotCount = slotCount;
  ring.Oldest = 0;
  return true;
}

}  // namespace

bool DiagRingAppend(DiagRing& ring, const DiagEntry& entry, uint32_t capacity, const DiagMemory& memory) {
  if (capacity == 0) return false;
  // If the capacity shrinks, the loop drops several entries at once. With Count 20 and capacity 5,
  // it drops 16 and leaves 4.
  capacity = std::min(capacity, kMostEntries);
  while (ring.Count >= capacity) {
    ring.Oldest = (ring.Oldest + 1) % ring.SlotCount;
    --ring.Count;
    ++ring.Dropped;
  }
  // Here Count is below capacity, so growing adds at least one slot. Entries dropped above stay
  // dropped even if growing fails.
  if (ring.Count == ring.SlotCount && !Grow(ring, capacity, memory)) return false;
  ring.Slots[(ring.Oldest + ring.Count) % ring.SlotCount] = entry;
  ++ring.Count;
  return true;
}

void* DiagRingTakeLogBlock(DiagRing& ring, uint32_t* length, const DiagMemory& memory) {
  *length = 0;
  if (ring.Count == 0 && ring.Dropped == 0) return nullptr;
  const size_t bytes = sizeof(DiagLogHeader) + size_t{ring.Count} * sizeof(DiagEntry);
  auto* block = static_cast<uint8_t*>(memory.Allocate(bytes));
  if (block == nullptr) return nullptr;
  const DiagLogHeader header{ring.Count, sizeof(DiagEntry), ring.Dropped};
  std::memcpy(block, &header, sizeof header);
  if (ring.Count != 0) CopyInOrder(ring, reinterpret_cast<DiagEntry*>(block + sizeof header));
  // Dropped and the slot storage are kept, so later blocks still report the total.
  ring.Count = 0;
  ring.Oldest = 0;
  *length = static_cast<uint32_t>(bytes);
  return block;
}

void DiagRingReset(DiagRing& ring, const DiagMemory& memory) {
  if (ring.Slots != nullptr) memory.Release(ring.Slots);
  ring = DiagRing{};
}

}  // namespace kx
