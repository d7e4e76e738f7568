// Device memory: flash programs by clearing bits, erases to 0xFF, keeps
// phantom bytes at 0; reads walk address units across spaces.
#include <gtest/gtest.h>

#include "kxdev/device_memory.h"

namespace kxdev {
namespace {

using Bytes = std::vector<uint8_t>;

// Wraps Read and drops its return flag, so callers get only the bytes, with unmapped bytes filled
// by Read's default.
Bytes Read(const DeviceMemory& memory, uint32_t address, size_t count) {
  Bytes out;
  memory.Read(address, count, out);
  return out;
}

TEST(DeviceMemory, FlashProgramsOnlyClearBitsUntilErased) {
  DeviceMemory memory;
  memory.Add({"flash", 0, 0xFF, 1, true, 0, 0, {}});
  EXPECT_EQ(Read(memory, 0x10, 2), (Bytes{0xFF, 0xFF}));
  ASSERT_TRUE(memory.Program(0x10, Bytes{0xF0, 0x3C}));
  ASSERT_TRUE(memory.Program(0x10, Bytes{0x0F, 0x5A}));
  // Each program can only clear bits, so the result is the AND of both writes: 0xF0 & 0x0F = 0x00
  // and 0x3C & 0x5A = 0x18.
  EXPECT_EQ(Read(memory, 0x10, 2), (Bytes{0x00, 0x18}));
  // Both bounds are inclusive, so only address 0x10 goes back to 0xFF.
  ASSERT_TRUE(memory.Erase(0x10, 0x10));
  EXPECT_EQ(Read(memory, 0x10, 2), (Bytes{0xFF, 0x18})) << "only the erased address is erased";
  ASSERT_TRUE(memory.Program(0x10, Bytes{0x0F}));
  EXPECT_EQ(Read(memory, 0x10, 1), (Bytes{0x0F}));
}

TEST(DeviceMemory, EepromBytesAreReplaced) {
  DeviceMemory memory;
  // The second argument is the initial fill; each program replaces bytes outright, so 0x8001 ends
  // at 0xA5 while 0x8002 keeps 0x12.
  memory.Add({"eeprom", 0x8000, 0x801F, 1, false, 0, 0, {}}, 0xFF);
  ASSERT_TRUE(memory.Program(0x8001, Bytes{0x00, 0x12}));
  ASSERT_TRUE(memory.Program(0x8001, Bytes{0xA5}));
  EXPECT_EQ(Read(memory, 0x8000, 3), (Bytes{0xFF, 0xA5, 0x12}));
}

TEST(DeviceMemory, WordFlashKeepsPhantomBytesAtZero) {
  // Two addresses per 24-bit word: three data bytes and a phantom byte.
  DeviceMemory memory;
  // Two bytes per address, so addresses 0 to 3 give the eight bytes below.
  memory.Add({"flash", 0, 0x0F, 2, true, 3, 1, {}});
  EXPECT_EQ(Read(memory, 0, 8), (Bytes{0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));
  ASSERT_TRUE(memory.Poke(2, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // Bytes 4 and 8 of the poke land on phantom slots and read back as 0.
  EXPECT_EQ(Read(memory, 2, 8), (Bytes{1, 2, 3, 0, 5, 6, 7, 0}));
  ASSERT_TRUE(memory.Erase(2, 3));
  EXPECT_EQ(Read(memory, 2, 4), (Bytes{0xFF, 0xFF, 0xFF, 0x00}));
}

TEST(DeviceMemory, ReadsCrossIntoTheNextSpaceAndMarkUnmappedBytes) {
  DeviceMemory memory;
  memory.Add({"flash", 0, 0x0F, 2, true, 0, 0, {}});
  memory.Add({"eeprom", 0x10, 0x11, 2, false, 0, 0, {}}, 0xEE);
  Bytes out;
  // 0x0F gives two flash bytes, then 0x10 and 0x11 give two 0xEE bytes each: six in all.
  EXPECT_TRUE(memory.Read(0x0F, 6, out));
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}));
  // 0x12 is unmapped, so its bytes take the 0x42 fill and Read returns false.
  EXPECT_FALSE(memory.Read(0x11, 4, out, 0x42));
  EXPECT_EQ(out, (Bytes{0xEE, 0xEE, 0x42, 0x42}));
  EXPECT_FALSE(memory.Program(0x20, Bytes{1}));
}

TEST(DeviceMemory, WritesStopAtTheEndOfTheirSpace) {
  DeviceMemory memory;
  memory.Add({"flash", 0, 0x0F, 1, true, 0, 0, {}});
  memory.Add({"eeprom", 0x10, 0x1F, 1, false, 0, 0, {}}, 0xEE);
  ASSERT_TRUE(memory.Poke(0x0E, Bytes{1, 2, 3, 4}));
  // Bytes 3 and 4 are dropped at flash's end rather than spilling into the eeprom, yet Poke still
  // returned true.
  EXPECT_EQ(Read(memory, 0x0E, 4), (Bytes{1, 2, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace kxdev
