/*
 * Models a device's memory as named address spaces. Each address unit of a space covers `unit`
 * bytes of a byte array, and phantom bytes inside flash words read as zero and are never written.
 * Add sizes and fills a space, and SpaceAt finds a space by address. Read walks across spaces,
 * filling any gaps. Program clears bits like real flash on flash spaces, Poke overwrites, and
 * Erase restores the erased value; all three skip phantom bytes.
 */
#include "kxdev/device_memory.h"

#include <algorithm>

namespace kxdev {

MemorySpace& DeviceMemory::Add(MemorySpace space, uint8_t fill) {
  // Flash spaces always start erased, whatever fill is given.
  space.bytes.assign(space.ByteSize(), space.flash ? kErasedFlashByte : fill);
  for (uint64_t i = 0; i < space.bytes.size(); ++i)
    if (space.IsPhantom(i)) space.bytes[i] = 0;
  spaces_.push_back(std::move(space));
  return spaces_.back();
}

MemorySpace* DeviceMemory::SpaceAt(uint32_t address) {
  for (MemorySpace& s : spaces_)
    if (s.Contains(address)) return &s;
  return nullptr;
}

MemorySpace* DeviceMemory::Space(const std::string& name) {
  for (MemorySpace& s : spaces_)
    if (s.name == name) return &s;
  return nullptr;
}

// The result is false if any byte came from an unmapped address.
bool DeviceMemory::Read(uint32_t address, size_t count, std::vector<uint8_t>& out, uint8_t unmapped) const {
  out.clear();
  bool allMapped = true;
  uint64_t current = address;
  uint32_t byteInUnit = 0;
  const MemorySpace* space = nullptr;
  while (out.size() < count) {
    // The space is looked up again at each unit boundary, so one read can run across several
    // spaces.
    if (byteInUnit == 0) {
      space = nullptr;
      for (const MemorySpace& s : spaces_)
        if (current <= UINT32_MAX && s.Contains(static_cast<uint32_t>(current))) space = &s;
    }
    const uint32_t unit = space != nullptr ? space->unit : 1;
    if (space != nullptr) {
      // The byte index is (address − low) × unit + byteInUnit; with unit 2 and low 0, address 3
      // reads bytes 6 and 7.
      out.push_back(space->bytes[(current - space->low) * unit + byteInUnit]);
    } else {
      out.push_back(unmapped);
      allMapped = false;
    }
    if (++byteInUnit == unit) {
      byteInUnit = 0;
      ++current;
    }
  }
  return allMapped;
}

template <typename StoreByte>
bool DeviceMemory::Store(uint32_t address, std::span<const uint8_t> data, StoreByte store) {
  MemorySpace* space = SpaceAt(address);
  if (space == nullptr) return false;
  const uint64_t start = uint64_t{address - space->low} * space->unit;
  // A store stays inside the space that holds its start address and is cut short at that space's
  // end.
  for (size_t i = 0; i < data.size() && start + i < space->bytes.size(); ++i) {
    const uint64_t at = start + i;
    if (!space->IsPhantom(at)) store(*space, space->bytes[at], data[i]);
  }
  return true;
}

bool DeviceMemory::Program(uint32_t address, std::span<const uint8_t> data) {
  return Store(address, data, [](const MemorySpace& space, uint8_t& cell, uint8_t value) {
    // Flash only clears bits, so a cell holding 0xF0 that is programmed with 0x3C becomes 0x30.
    cell = space.flash ? static_cast<uint8_t>(cell & value) : value;
  });
}

bool DeviceMemory::Poke(uint32_t address, std::span<const uint8_t> data) {
  return Store(address, data, [](const MemorySpace&, uint8_t& cell, uint8_t value) { cell = value; });
}

bool DeviceMemory::Erase(uint32_t first, uint32_t last) {
  MemorySpace* space = SpaceAt(first);
  if (space == nullptr || last < first) return false;
  // The range is clipped to the high end of the space that holds `first`.
  const uint32_t end = std::min(last, space->high);
  for (uint64_t at = uint64_t{first - space->low} * space->unit; at < uint64_t{end - space->low + 1} * space->unit; ++at)
    if (!space->IsPhantom(at)) space->bytes[at] = space->flash ? kErasedFlashByte : 0xFF;
  return true;
}

}  // namespace kxdev
