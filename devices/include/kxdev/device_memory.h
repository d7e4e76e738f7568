// The memory of a simulated wheel: address spaces (flash, EEPROM, a third
// space) laid side by side in one address range, as the firmware sees them.
//
// An address names one address unit of `unit` bytes. Flash is programmed the
// way flash cells are: an erase sets every bit of a byte (0xFF), programming
// can only clear bits, so programming over data that was not erased ANDs the
// two. EEPROM bytes are simply replaced. A flash space stored as 24-bit words
// keeps each word in `groupData` bytes followed by `groupPad` phantom bytes,
// which always read 0 and ignore writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kxdev {

inline constexpr uint8_t kErasedFlashByte = 0xFF;

struct MemorySpace {
  std::string name;       // "flash", "eeprom", "space3"
  uint32_t low = 0;       // first address
  uint32_t high = 0;      // last address, inclusive
  uint32_t unit = 1;      // bytes per address
  bool flash = false;     // erase-then-program; otherwise bytes are replaced
  uint32_t groupData = 0; // with groupPad: data bytes, then phantom bytes, per word
  uint32_t groupPad = 0;
  std::vector<uint8_t> bytes;

  uint64_t ByteSize() const { return (uint64_t{high} - low + 1) * unit; }
  bool Contains(uint32_t address) const { return address >= low && address <= high; }
  bool IsPhantom(uint64_t byteOffset) const {
    return groupPad != 0 && byteOffset % (groupData + groupPad) >= groupData;
  }
};

class DeviceMemory {
 public:
  // Adds a space; its bytes start erased (flash) or as `fill` (others).
  MemorySpace& Add(MemorySpace space, uint8_t fill = kErasedFlashByte);

  MemorySpace* SpaceAt(uint32_t address);
  MemorySpace* Space(const std::string& name);

  // `count` bytes from `address` on, crossing into the next address (and the
  // next space) as the bytes of each unit run out. A byte no space holds
  // reads as `unmapped`; returns false when any did.
  bool Read(uint32_t address, size_t count, std::vector<uint8_t>& out, uint8_t unmapped = 0) const;

  // Stores `data` from `address` on inside the space that holds `address`;
  // bytes past the end of that space are dropped. Flash bytes are programmed
  // (ANDed), other bytes replaced, phantom bytes left alone. Returns false
  // when no space holds `address`.
  bool Program(uint32_t address, std::span<const uint8_t> data);
  // The same, but every byte is set as given (flash included): how a test or
  // the factory puts content in place. Phantom bytes stay 0.
  bool Poke(uint32_t address, std::span<const uint8_t> data);
  // Erases the addresses [first, last] of the space that holds `first`.
  bool Erase(uint32_t first, uint32_t last);

 private:
  template <typename StoreByte>
  bool Store(uint32_t address, std::span<const uint8_t> data, StoreByte store);

  std::vector<MemorySpace> spaces_;
};

}  // namespace kxdev
