#include "bridge/diag_recorder.h"

#include <algorithm>
#include <cstring>

namespace kx {
namespace {

constexpr uint32_t kFirstSlotCount = 8;
// The log block's length is a u32: never keep more entries than it can carry.
constexpr uint32_t kMostEntries = (UINT32_MAX - sizeof(DiagLogHeader)) / sizeof(DiagEntry);

// Moves the entries, oldest first, into `target`.
void CopyInOrder(const DiagRing& ring, DiagEntry* target) {
  const uint32_t first_run = std::min(ring.count, ring.slot_count - ring.oldest);
  std::memcpy(target, ring.slots + ring.oldest, first_run * sizeof(DiagEntry));
  std::memcpy(target + first_run, ring.slots, (ring.count - first_run) * sizeof(DiagEntry));
}

bool Grow(DiagRing& ring, uint32_t capacity, const DiagMemory& memory) {
  const uint64_t wanted = std::max<uint64_t>(kFirstSlotCount, uint64_t{ring.slot_count} * 2);
  const uint32_t slot_count = static_cast<uint32_t>(std::min<uint64_t>(wanted, capacity));
  auto* slots = static_cast<DiagEntry*>(memory.allocate(size_t{slot_count} * sizeof(DiagEntry)));
  if (slots == nullptr) return false;
  if (ring.count != 0) CopyInOrder(ring, slots);
  if (ring.slots != nullptr) memory.release(ring.slots);
  ring.slots = slots;
  ring.slot_count = slot_count;
  ring.oldest = 0;
  return true;
}

}  // namespace

bool DiagRingAppend(DiagRing& ring, const DiagEntry& entry, uint32_t capacity, const DiagMemory& memory) {
  if (capacity == 0) return false;
  capacity = std::min(capacity, kMostEntries);
  while (ring.count >= capacity) {
    ring.oldest = (ring.oldest + 1) % ring.slot_count;
    --ring.count;
    ++ring.dropped;
  }
  if (ring.count == ring.slot_count && !Grow(ring, capacity, memory)) return false;
  ring.slots[(ring.oldest + ring.count) % ring.slot_count] = entry;
  ++ring.count;
  return true;
}

void* DiagRingTakeLogBlock(DiagRing& ring, uint32_t* length, const DiagMemory& memory) {
  *length = 0;
  if (ring.count == 0 && ring.dropped == 0) return nullptr;
  const size_t bytes = sizeof(DiagLogHeader) + size_t{ring.count} * sizeof(DiagEntry);
  auto* block = static_cast<uint8_t*>(memory.allocate(bytes));
  if (block == nullptr) return nullptr;
  const DiagLogHeader header{ring.count, sizeof(DiagEntry), ring.dropped};
  std::memcpy(block, &header, sizeof header);
  if (ring.count != 0) CopyInOrder(ring, reinterpret_cast<DiagEntry*>(block + sizeof header));
  ring.count = 0;
  ring.oldest = 0;
  *length = static_cast<uint32_t>(bytes);
  return block;
}

void DiagRingReset(DiagRing& ring, const DiagMemory& memory) {
  if (ring.slots != nullptr) memory.release(ring.slots);
  ring = DiagRing{};
}

}  // namespace kx
