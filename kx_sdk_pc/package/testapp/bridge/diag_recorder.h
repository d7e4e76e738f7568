// The bridge's diagnostic recorder: a ring of the bridge's own error returns,
// oldest first, bounded by the capacity the SDK library asked for, and the log
// block that hands the entries to the library. Unlocked: the caller serialises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {

#pragma pack(push, 1)
struct DiagEntry {
  uint32_t Opcode;          // opcode of the function that failed
  int32_t Status;           // code returned
  uint32_t Detail;          // which checks failed
  uint64_t Counter;         // performance counter at the return
  uint64_t ReturnAddress;  // code that called the exported function
  uint32_t ThreadId;
};
struct DiagLogHeader {
  uint32_t Count;
  uint32_t EntrySize;      // sizeof(DiagEntry)
  uint32_t Dropped;         // entries dropped since the recorder started
};
#pragma pack(pop)
static_assert(sizeof(DiagEntry) == 32);
static_assert(sizeof(DiagLogHeader) == 12);

// Memory for the ring's slots and for log blocks; allocate returns null when
// no memory can be had.
struct DiagMemory {
  void* (*Allocate)(size_t bytes);
  void (*Release)(void* block);
};

struct DiagRing {
  DiagEntry* Slots;     // storage, grown on demand up to the capacity
  uint32_t SlotCount;
  uint32_t Oldest;      // index of the oldest entry in slots
  uint32_t Count;
  uint32_t Dropped;
};

// Drops the oldest entries while `capacity` or more are stored (counting them),
// then appends `entry` at the newest end. Returns false when no memory could be
// had for it (nothing is appended then).
bool DiagRingAppend(DiagRing& ring, const DiagEntry& entry, uint32_t capacity, const DiagMemory& memory);

// Builds the log block: header and entries, oldest first, in a block from
// `memory`; then empties the ring (the dropped count is kept). Returns null
// when there is nothing to report (no entries and none ever dropped) or no
// memory (the ring keeps its entries then).
void* DiagRingTakeLogBlock(DiagRing& ring, uint32_t* length, const DiagMemory& memory);

// Discards every entry and the dropped count, and releases the storage.
void DiagRingReset(DiagRing& ring, const DiagMemory& memory);

}  // namespace kx
