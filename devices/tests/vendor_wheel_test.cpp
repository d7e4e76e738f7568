// The vendor-request products' firmware, driven with hand-built requests:
// versions, serial numbers and checksums by the route each product offers,
// memory reads and their alignment, memory packets and the flash stream,
// microcontroller selection, bulk mode, and the fault switches.
#include <gtest/gtest.h>

#include "kxdev/vendor_wheel.h"
#include "model_bench.h"

namespace kxdevtest {
namespace {

using kxdev::VendorWheel;

// Checks the vendor-request firmware model product by product: kProducts records for each type how
// versions, checksum, serial, unlock, bulk mode, DFU ROM id and simulated EEPROM are reached, and
// the first test asks each route and compares with ValuesOfProduct. Word, LittleValue and
// ThreeWords assemble values the way the host combines bytes and reads. Later tests cover
// memory-read width and alignment, the flash stream's packets, the second microcontroller, bulk
// mode, and control and stream fault switches, which queue and are used up one per answer in the
// order set.
enum class Serial { None, Memory, SimulatedEeprom, Request };

// How each product hands out its records, as the product descriptions say.
struct ProductCase {
  ULONG type;
  bool versionsByRequest;  // else: firmware version in flash, bootloader version by memory packet
  // Bytes per memory read: 2-byte products read their checksum as two words and get 24 bits,
  // 4-byte ones read all 32 bits in one request.
  uint8_t readWidth;
  uint32_t checksumAddress;
  Serial serial;
  // The wIndex request 70 must carry; the other of 0 and 1 stalls.
  uint16_t simulatedEepromIndex;
  // Whether request 10 answers and unlocks; bulkMode and dfuRom likewise tell whether requests 80
  // and 94 answer rather than stall.
  bool unlock;
  bool bulkMode;
  bool dfuRom;
};

constexpr ProductCase kProducts[] = {
    {6, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {7, true, 2, 0x7FFC, Serial::None, 0, false, false, false},
    {8, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {10, true, 4, 0xFFFC, Serial::SimulatedEeprom, 0, false, false, false},
    {11, true, 4, 0xFFFC, Serial::None, 0, false, false, false},
    {12, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {13, true, 4, 0xFFFC, Serial::None, 0, false, false, false},
    {14, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {15, true, 4, 0xFFFC, Serial::None, 0, false, false, false},
    {16, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {17, true, 4, 0xFFFC, Serial::Request, 0, false, false, false},
    {18, true, 4, 0xFFFC, Serial::None, 0, false, true, false},
    {19, true, 2, 0x7FFC, Serial::None, 0, false, false, false},
    {20, true, 4, 0xFFFC, Serial::Request, 0, false, false, false},
    {21, false, 2, 0x1FBFC, Serial::Memory, 0, true, false, false},
    {23, true, 4, 0xFFFC, Serial::Request, 0, false, true, false},
    {24, true, 4, 0xFFFC, Serial::None, 1, false, false, true},
    {25, true, 4, 0xFFFC, Serial::None, 1, false, false, false},
    {26, true, 4, 0xFFFC, Serial::Request, 0, false, false, false},
};

// A short or stalled read gives 0xFFFFFFFF, which no two bytes can form, so it never matches an
// expected word.
uint32_t Word(const ModelBench::Control& c) { return c.data.size() >= 2 ? c.data[0] | (c.data[1] << 8) : 0xFFFFFFFF; }

// Little-endian over at most four bytes: {5, 6, 7, 8} gives 0x08070605.
uint32_t LittleValue(const Bytes& bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) v |= uint32_t{bytes[i]} << (8 * i);
  return v;
}

// Three 16-bit reads as the host combines them: the first word, then the low
// bytes of the next two as bits 16..23 and 24..31.
template <typename ReadWord>
uint32_t ThreeWords(uint32_t address, ReadWord read) {
  // Words 0x1234, 0x0056 and 0x0078 give 0x78561234.
  return read(address) | (read(address + 2) & 0xFF) << 16 | (read(address + 4) & 0xFF) << 24;
}

TEST(VendorWheel, EveryProductAnswersItsRecordsByItsOwnRoute) {
  for (const ProductCase& c : kProducts) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type);
    ModelBench bench(c.type);
    const kxdev::WheelValues& values = kxdev::ValuesOfProduct(c.type);
    // Request 53 reads memory with the low 16 address bits in value and the high bits in index.
    auto memoryWord = [&](uint32_t address) {
      return Word(bench.Vendor(true, 53, address & 0xFFFF, static_cast<uint16_t>(address >> 16), 2));
    };

    if (c.versionsByRequest) {
      EXPECT_EQ(Word(bench.Vendor(true, 2, 0, 0, 2)), values.firmwareVersion);
      EXPECT_EQ(Word(bench.Vendor(true, 3, 0, 0, 2)), values.bootloaderVersion);
    } else {
      EXPECT_TRUE(bench.Vendor(true, 2, 0, 0, 2).stalled);
      // A 24-bit version: the word at 0x1FBF8 and the low byte of the word at 0x1FBFA.
      EXPECT_EQ(memoryWord(0x1FBF8) | (memoryWord(0x1FBFA) & 0xFF) << 16, values.firmwareVersion);
      // A stream request 71 with value 32 and index 0x27FC yields a single packet.
      ASSERT_TRUE(bench.Vendor(false, 71, 32, 0x27FC, 0).completed);
      bench.Advance(kxdev::kAnswerLatency);
      const auto packets = bench.TakeIn();
      ASSERT_EQ(packets.size(), 1u);
      const Bytes& p = packets[0];
      // Bytes 3..6 hold the bootloader version most significant byte first, unlike the
      // little-endian reads.
      EXPECT_EQ(uint32_t{p[3]} << 24 | p[4] << 16 | p[5] << 8 | p[6], values.bootloaderVersion);
    }

    if (c.readWidth == 2) {
      // Two-byte readers see only the checksum's low 24 bits.
      EXPECT_EQ(memoryWord(c.checksumAddress) | (memoryWord(c.checksumAddress + 2) & 0xFF) << 16,
                values.checksum & 0xFFFFFF);
    } else {
      const auto read = bench.Vendor(true, 53, c.checksumAddress & 0xFFFF, c.checksumAddress >> 16, 4);
      ASSERT_EQ(read.data.size(), 4u);
      EXPECT_EQ(LittleValue(read.data), values.checksum);
    }

    switch (c.serial) {
      case Serial::Memory:
        EXPECT_EQ(ThreeWords(0x1FC00, memoryWord), values.serial);
        break;
      case Serial::SimulatedEeprom:
        // Request 70 reads the simulated EEPROM by word address; the serial starts at 4.
        EXPECT_EQ(ThreeWords(4, [&](uint32_t a) { return Word(bench.Vendor(true, 70, a, 0, 2)); }), values.serial);
        break;
      case Serial::Request: {
        // Request 9 with value 6 answers six bytes, a 48-bit little-endian serial.
        const auto read = bench.Vendor(true, 9, 6, 0, 6);
        ASSERT_EQ(read.data.size(), 6u);
        uint64_t serial = 0;
        for (size_t i = 0; i < 6; ++i) serial |= uint64_t{read.data[i]} << (8 * i);
        EXPECT_EQ(serial, values.serial);
        // Its low four bytes also lie at the start of the simulated EEPROM.
        EXPECT_EQ(ThreeWords(0, [&](uint32_t a) { return Word(bench.Vendor(true, 70, a, 0, 2)); }),
                  values.serial & 0xFFFFFFFF);
        break;
      }
      case Serial::None:
        EXPECT_TRUE(bench.Vendor(true, 9, 6, 0, 6).stalled);
        break;
    }

    // Request 10 both answers 0x3C 0x5A and unlocks; products without it stall and stay locked.
    const auto unlock = bench.Vendor(true, 10, 0, 0, 2);
    EXPECT_EQ(unlock.stalled, !c.unlock);
    if (c.unlock) {
      EXPECT_EQ(unlock.data, (Bytes{0x3C, 0x5A}));
    }
    EXPECT_EQ(bench.As<VendorWheel>().Unlocked(), c.unlock);

    const auto mode = bench.Vendor(true, 80, 0, 0, 2);
    EXPECT_EQ(mode.stalled, !c.bulkMode);
    if (c.bulkMode) {
      // Bulk mode starts at zero.
      EXPECT_EQ(mode.data, (Bytes{0, 0}));
    }

    const auto dfu = bench.Vendor(true, 94, 0, 0, 4);
    EXPECT_EQ(dfu.stalled, !c.dfuRom);
    if (c.dfuRom) {
      EXPECT_EQ(LittleValue(dfu.data), values.dfuRomId);
    }

    const auto eeprom = bench.Vendor(true, 70, 0, c.simulatedEepromIndex, 2);
    // Simulated EEPROM answers on every product but these eight.
    const bool hasEeprom = c.type != 6 && c.type != 7 && c.type != 8 && c.type != 12 && c.type != 14 &&
                           c.type != 16 && c.type != 19 && c.type != 21;
    EXPECT_EQ(eeprom.stalled, !hasEeprom);
    if (hasEeprom) {
      // Flipping bit 0 gives the other index, which must stall.
      EXPECT_TRUE(bench.Vendor(true, 70, 0, c.simulatedEepromIndex ^ 1, 2).stalled) << "wrong index";
    }
  }
}

TEST(VendorWheel, MemoryReadsAnswerTheirWidthAndRefuseMisalignedOrMissingMemory) {
  {
    ModelBench wide(10);  // 4-byte reads, 4-aligned addresses
    wide.As<VendorWheel>().WriteMemory(0x3000, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(wide.Vendor(true, 53, 0x3004, 0, 4).data, (Bytes{5, 6, 7, 8}));
    // Type 10 needs 4-aligned addresses, so 0x3002 stalls.
    EXPECT_TRUE(wide.Vendor(true, 53, 0x3002, 0, 4).stalled);
    // Index 1 with value 0x03FC reads 0x103FC..0x103FF, the last bytes of the extra area; 0x10400
    // stalls.
    EXPECT_EQ(wide.Vendor(true, 53, 0x03FC, 1, 4).data.size(), 4u) << "the extra area above 64 KB";
    EXPECT_TRUE(wide.Vendor(true, 53, 0x0400, 1, 4).stalled) << "nothing above the extra area";
  }
  ModelBench narrow(6);  // 2-byte reads, any address
  narrow.As<VendorWheel>().WriteMemory(0x1FBF0, Bytes{0xA0, 0xA1, 0xA2});
  // Type 6 reads two bytes from any address: 0x1FBF1 gives the second and third bytes written at
  // 0x1FBF0.
  EXPECT_EQ(narrow.Vendor(true, 53, 0xFBF1, 1, 2).data, (Bytes{0xA1, 0xA2}));
  // Request 53 is IN only: as an OUT request it stalls.
  EXPECT_TRUE(narrow.Vendor(false, 53, 0xFBF1, 1, 0).stalled) << "wrong direction";
}

// One expected flash stream: the request's data, each packet's size and first byte, the first
// packet's address, the packet count, and the address step, which is also the data bytes checked
// per packet.
struct StreamCase {
  ULONG type;
  Bytes requestData;
  size_t packetSize;
  uint8_t code;
  uint32_t first;
  size_t count;
  size_t stride;
};

TEST(VendorWheel, FlashStreamSendsEveryPacketOfTheFlashInAddressOrder) {
  // Type 6 streams its extra area only when the request carries eight data bytes: 0x20000/32 =
  // 4096 packets against 0x1FC00/32 = 4064. Type 25 sends 256 data bytes in each 264-byte packet
  // from 0x14000000, 4096 packets.
  const StreamCase cases[] = {
      {6, Bytes(8, 0), 36, 3, 0, 0x20000 / 32, 32},     // extra area asked for
      {6, {}, 36, 3, 0, 0x1FC00 / 32, 32},              // main flash only
      {10, {}, 35, 3, 0, 0x10000 / 32, 32},
      {25, {}, 264, 6, 0x14000000, 0x100000 / 256, 256},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type << " with " << c.requestData.size() << " data bytes");
    ModelBench bench(c.type);
    auto& wheel = bench.As<VendorWheel>();
    ASSERT_TRUE(bench.Vendor(false, 71, 0, 0, 0, c.requestData).completed);
    bench.Advance(kxdev::kAnswerLatency);
    const auto packets = bench.TakeIn();
    ASSERT_EQ(packets.size(), c.count);
    const bool wideAddress = c.type == 25;
    // Data follows the code and address: byte 3, or byte 8 for type 25.
    const size_t dataAt = wideAddress ? 8 : 3;
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes& p = packets[i];
      ASSERT_EQ(p.size(), c.packetSize);
      ASSERT_EQ(p[0], c.code);
      uint32_t address = p[1] | (p[2] << 8);
      if (wideAddress) address |= uint32_t{p[3]} << 16 | uint32_t{p[4]} << 24;
      // Type 6 packets are 36 bytes: 3 header bytes, 32 data bytes, then address bits 16..23 in
      // byte 35.
      if (c.type == 6) address |= uint32_t{p[35]} << 16;  // high address byte after the data
      ASSERT_EQ(address, c.first + i * c.stride);
      // Only packets 0, 97, 194 and so on are compared with memory.
      if (i % 97 == 0) {
        ASSERT_EQ(Bytes(p.begin() + dataAt, p.begin() + dataAt + c.stride), wheel.ReadMemory(address, c.stride));
      }
    }
  }
}

TEST(VendorWheel, SecondMicrocontrollerIsSelectedForMemoryAndAskedByIndexForVersions) {
  {
    ModelBench single(10);
    EXPECT_TRUE(single.Vendor(false, 79, 0, 0, 0).stalled) << "one microcontroller, nothing to select";
  }
  ModelBench bench(23);
  auto& wheel = bench.As<VendorWheel>();
  const kxdev::WheelValues& values = kxdev::ValuesOfProduct(23);
  // Type 23 answers its second microcontroller's versions when request 2 or 3 carries index 1;
  // index 2 stalls.
  EXPECT_EQ(Word(bench.Vendor(true, 2, 0, 1, 2)), values.secondMcuFirmwareVersion);
  EXPECT_EQ(Word(bench.Vendor(true, 3, 0, 1, 2)), values.secondMcuBootloaderVersion);
  EXPECT_TRUE(bench.Vendor(true, 2, 0, 2, 2).stalled);

  wheel.WriteMemory(0x0100, Bytes{9, 8, 7, 6}, 1);
  ASSERT_TRUE(bench.Vendor(false, 79, 0, 1, 0).completed);
  EXPECT_EQ(wheel.SelectedMcu(), 1);
  // After request 79 selects microcontroller 1, request 53 and the flash stream use its memory
  // without any index: 0x4000/32 = 512 packets.
  EXPECT_EQ(bench.Vendor(true, 53, 0x0100, 0, 4).data, (Bytes{9, 8, 7, 6}));
  ASSERT_TRUE(bench.Vendor(false, 71, 0, 0, 0).completed);
  bench.Advance(kxdev::kAnswerLatency);
  EXPECT_EQ(bench.TakeIn().size(), 0x4000u / 32) << "the second microcontroller's 16 KB";
  // An unknown index is refused and the selection stays.
  EXPECT_TRUE(bench.Vendor(false, 79, 0, 2, 0).stalled);
  EXPECT_EQ(wheel.SelectedMcu(), 1);
}

TEST(VendorWheel, BulkModeIsSetToZeroOrOneOnly) {
  {
    ModelBench other(10);
    // Type 10 has no bulk mode, so setting it stalls.
    EXPECT_TRUE(other.Vendor(false, 81, 1, 0, 0).stalled);
  }
  ModelBench bench(18);
  // Request 81 sets the mode from its value and request 80 reads it back low byte first; value 2
  // stalls and leaves 1.
  ASSERT_TRUE(bench.Vendor(false, 81, 1, 0, 0).completed);
  EXPECT_EQ(bench.Vendor(true, 80, 0, 0, 2).data, (Bytes{1, 0}));
  EXPECT_TRUE(bench.Vendor(false, 81, 2, 0, 0).stalled);
  EXPECT_EQ(bench.As<VendorWheel>().BulkMode(), 1);
}

TEST(VendorWheel, ControlAnswerFaultsApplyInOrderWhileRequestsStillAct) {
  {
    ModelBench bench(6);
    auto& wheel = bench.As<VendorWheel>();

    // Dropped: the transfer never completes, but the device is unlocked.
    wheel.faults.DropAnswers(1);
    EXPECT_FALSE(bench.Vendor(true, 10, 0, 0, 2).completed);
    EXPECT_TRUE(wheel.Unlocked());

    // Late: within the host's wait, then beyond it.
    wheel.faults.AnswerLate(kxsim::Ms(100));
    wheel.faults.AnswerLate(kxsim::Ms(800));
    const kxsim::Ticks start = bench.system.scheduler.Now();
    const auto late = bench.Vendor(true, 10, 0, 0, 2);
    EXPECT_TRUE(late.completed);
    EXPECT_EQ(late.data, (Bytes{0x3C, 0x5A}));
    EXPECT_EQ(bench.system.scheduler.Now() - start, kxsim::Ms(500)) << "the bench waited the host's time";
    EXPECT_FALSE(bench.Vendor(true, 10, 0, 0, 2).completed);

    // Bad first byte.
    wheel.faults.BadFirstByte();
    // The first byte comes inverted: 0x3C ^ 0xFF = 0xC3.
    EXPECT_EQ(bench.Vendor(true, 10, 0, 0, 2).data, (Bytes{0xC3, 0x5A}));
  }

  // Stalled: refused and without effect; a refused request uses up no fault.
  ModelBench modes(23);
  auto& modal = modes.As<VendorWheel>();
  modal.faults.StallCommands(1);
  modal.faults.BadFirstByte();
  // The stall uses up StallCommands(1) and leaves bulk mode 0. Type 23 has no DFU ROM, so request
  // 94 stalls on its own and BadFirstByte waits for request 80, whose first byte 0 turns to 0xFF.
  EXPECT_TRUE(modes.Vendor(false, 81, 1, 0, 0).stalled);
  EXPECT_EQ(modal.BulkMode(), 0);
  EXPECT_TRUE(modes.Vendor(true, 94, 0, 0, 4).stalled);
  EXPECT_EQ(modes.Vendor(true, 80, 0, 0, 2).data, (Bytes{0xFF, 0}));

  // Silent: nothing completes until the switch is back.
  modal.faults.SetSilent(true);
  // While silent the request still acts, setting mode 1, but nothing completes.
  EXPECT_FALSE(modes.Vendor(false, 81, 1, 0, 0).completed);
  EXPECT_EQ(modal.BulkMode(), 1);
  modal.faults.SetSilent(false);
  EXPECT_TRUE(modes.Vendor(true, 80, 0, 0, 2).completed);
}

TEST(VendorWheel, PacketFaultsApplyToSinglePacketsOfAStream) {
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  // Each stream packet takes one queued fault in order: the packet at 0x00 is dropped, 0x20 echoes
  // address 0x21, 0x40 has code 3 ^ 0xFF, and 0x60 arrives 2000 ms late; the rest of the 2048 come
  // on time.
  wheel.faults.DropAnswers(1);
  wheel.faults.WrongEcho();
  wheel.faults.BadFirstByte();
  wheel.faults.AnswerLate(kxsim::Ms(2000));
  ASSERT_TRUE(bench.Vendor(false, 71, 0, 0, 0).completed) << "the request itself completes";
  bench.Advance(kxdev::kAnswerLatency);
  auto packets = bench.TakeIn();
  ASSERT_EQ(packets.size(), 0x10000u / 32 - 2) << "one dropped, one late";
  EXPECT_EQ(packets[0][0], 3);
  EXPECT_EQ(packets[0][1] | (packets[0][2] << 8), 0x20 + 1) << "second packet, wrong address";
  EXPECT_EQ(packets[1][0], 3 ^ 0xFF);
  EXPECT_EQ(packets[1][1] | (packets[1][2] << 8), 0x40);
  EXPECT_EQ(packets[2][1] | (packets[2][2] << 8), 0x80) << "the fourth packet comes late";
  // After the extra 2000 ms, the late packet for 0x60 arrives alone.
  bench.Advance(kxsim::Ms(2000));
  packets = bench.TakeIn();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][1] | (packets[0][2] << 8), 0x60);
}

}  // namespace
}  // namespace kxdevtest
