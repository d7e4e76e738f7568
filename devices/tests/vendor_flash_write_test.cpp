// The vendor-request firmware programming its own flash, driven with
// hand-built requests and bulk data: the write exchange, the progress
// reports, the erase rule, the second microcontroller, and the fault
// switches of writes and streams.
#include <gtest/gtest.h>

#include "kxdev/vendor_wheel.h"
#include "model_bench.h"

namespace kxdevtest {
namespace {

using kxdev::VendorWheel;

// Checks the vendor-request firmware writing its own flash: request 13 opens a write at an
// address, bulk OUT data is then programmed packet by packet, and each packet is answered on IN
// endpoint 0x81 with a report naming its address plus a chunk offset and the bytes the flash now
// holds. Request 1 or a restart closes the write, after which data is ignored. Writes starting on
// a sector boundary erase that sector first; others AND into the old content. Fault switches drop,
// corrupt or withhold reports, halt or unplug the unit, and alter the flash stream.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  // Each byte is seed + 7i plus the 256-byte block number, kept to eight bits; seed 0 gives 0, 7,
  // 14, and at i = 256 gives 1, so successive 256-byte blocks differ.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Request 13 as the host sends it.
ModelBench::Control OpenWrite(ModelBench& bench, uint32_t address) {
  // The address is split into value (low half) and index (high half): 0x14002000 goes as value
  // 0x2000, index 0x1400.
  return bench.Vendor(false, 13, static_cast<uint16_t>(address), static_cast<uint16_t>(address >> 16), 0);
}

// One bulk OUT transfer; true when it completed.
bool SendData(ModelBench& bench, const Bytes& data) {
  // The callback sets completed; after one answer time, false means the device has not finished
  // taking the transfer, as with a unit that stops acknowledging.
  bool completed = false;
  bench.port.BulkOut(0x01, data.data(), data.size(), [&completed](const kxsim::UsbCompletion&) { completed = true; });
  bench.Advance(kxdev::kAnswerLatency);
  return completed;
}

// Where a progress report keeps its parts: dataAt is the offset of the captured bytes, length the
// whole report, highByte puts address bits 16..23 in the last byte, wide puts a 32-bit address in
// bytes 1..4.
struct ReportLayout {
  size_t dataAt;
  size_t length;
  bool highByte;
  bool wide;
};

// Example, type 6 at 0x1A400 plus chunk 0x100: bytes 1 and 2 are 0x00 and 0xA5 and the last byte
// 0x01, giving 0x1A500.
uint32_t AddressOf(const Bytes& p, const ReportLayout& l) {
  uint32_t address = p[1] | p[2] << 8;
  if (l.wide) address |= uint32_t{p[3]} << 16 | uint32_t{p[4]} << 24;
  if (l.highByte) address |= uint32_t{p[l.length - 1]} << 16;
  return address;
}

TEST(VendorFlashWrite, EveryPacketIsProgrammedAndReportedWithTheBytesTheFlashNowHolds) {
  struct Case {
    ULONG type;
    uint32_t address;  // a sector boundary above the bootloader
    size_t sector;
    size_t packet;     // the OUT endpoint's size
    uint8_t code;
    uint32_t chunk;
    ReportLayout layout;
  } cases[] = {
      {6, 0x1A400, 0x400, 64, 4, 0x100, {3, 36, true, false}},
      {10, 0x3000, 0x1000, 64, 4, 0x100, {3, 35, false, false}},
      {25, 0x14002000, 0x1000, 512, 7, 0x200, {8, 264, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type);
    ModelBench bench(c.type);
    auto& wheel = bench.As<VendorWheel>();
    // Type 6 stalls request 13 until request 10 has unlocked it.
    if (c.type == 6) {
      ASSERT_TRUE(bench.Vendor(true, 10, 0, 0, 2).completed) << "unlocked for updates";
    }
    const Bytes data = Pattern(c.sector, static_cast<uint8_t>(c.type));
    ASSERT_TRUE(OpenWrite(bench, c.address).completed);
    EXPECT_TRUE(wheel.WriteOpen());
    ASSERT_TRUE(SendData(bench, data));
    EXPECT_EQ(wheel.ReadMemory(c.address, c.sector), data);

    const std::vector<Bytes> reports = bench.TakeIn();
    // 0x400/64 = 16 reports for type 6, 0x1000/64 = 64 for type 10, 0x1000/512 = 8 for type 25.
    ASSERT_EQ(reports.size(), c.sector / c.packet) << "one report per packet";
    // Reports carry only the start of each packet: 36 - 3 - 1 = 32 bytes for type 6, 35 - 3 = 32
    // for type 10, 264 - 8 = 256 for type 25.
    const size_t captured = c.layout.length - c.layout.dataAt - (c.layout.highByte ? 1 : 0);
    for (size_t i = 0; i < reports.size(); ++i) {
      const Bytes& r = reports[i];
      ASSERT_EQ(r.size(), c.layout.length);
      EXPECT_EQ(r[0], c.code);
      // Type 10, packet 1: 0x3000 + 64 + 0x100 = 0x3140.
      EXPECT_EQ(AddressOf(r, c.layout), c.address + i * c.packet + c.chunk) << "packet " << i;
      EXPECT_EQ(Bytes(r.begin() + c.layout.dataAt, r.begin() + c.layout.dataAt + captured),
                Bytes(data.begin() + i * c.packet, data.begin() + i * c.packet + captured));
    }
    // Request 1 closes the write; data sent after it must neither program nor be reported.
    ASSERT_TRUE(bench.Vendor(false, 1, 0, 0, 0).completed);
    EXPECT_FALSE(wheel.WriteOpen());
    ASSERT_TRUE(SendData(bench, Pattern(64, 1)));
    EXPECT_EQ(wheel.ReadMemory(c.address, c.sector), data) << "no write open: data ignored";
    EXPECT_TRUE(bench.TakeIn().empty());
  }
}

TEST(VendorFlashWrite, AWriteFromASectorBoundaryErasesTheSectorElsewhereItProgramsOverWhatIsThere) {
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  const Bytes before = wheel.ReadMemory(0x4000, 0x1000);
  const Bytes data = Pattern(0x40, 0x33);

  // Mid-sector: the bytes are ANDed with the old content, the rest is kept.
  ASSERT_TRUE(OpenWrite(bench, 0x4100).completed);
  ASSERT_TRUE(SendData(bench, data));
  Bytes expected = before;
  // The window starts at 0x4000, so the write at 0x4100 lands at offset 0x100; each byte can only
  // keep or clear bits already there.
  for (size_t i = 0; i < data.size(); ++i) expected[0x100 + i] &= data[i];
  EXPECT_EQ(wheel.ReadMemory(0x4000, 0x1000), expected);

  // From the boundary: the whole sector is erased first.
  ASSERT_TRUE(OpenWrite(bench, 0x4000).completed);
  ASSERT_TRUE(SendData(bench, data));
  // 0x4000 is a boundary of type 10's 4 KB sectors, so all 0x1000 bytes read 0xFF apart from the
  // 0x40 just written.
  expected.assign(0x1000, 0xFF);
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(wheel.ReadMemory(0x4000, 0x1000), expected);
}

TEST(VendorFlashWrite, OpensAreRefusedWhileLockedOutsideTheFlashOrAsked) {
  {
    ModelBench locked(6);
    EXPECT_TRUE(OpenWrite(locked, 0x2800).stalled) << "before the unlock handshake";
    ASSERT_TRUE(locked.Vendor(true, 10, 0, 0, 2).completed);
    EXPECT_TRUE(OpenWrite(locked, 0x2800).completed);
    // The stream test shows type 6's extra area ending just below 0x20000.
    EXPECT_TRUE(OpenWrite(locked, 0x20000).stalled) << "above the extra area";
  }
  {
    ModelBench dfu(24);
    EXPECT_TRUE(OpenWrite(dfu, 0x2000).stalled) << "below the flash";
    EXPECT_TRUE(dfu.Vendor(true, 13, 0, 0x1400, 2).stalled) << "not a request for data";
    EXPECT_TRUE(dfu.Vendor(false, 13, 0, 0x1400, 0, Bytes{1}).stalled) << "carries no data";
  }
  // A restart ends the write.
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  ASSERT_TRUE(OpenWrite(bench, 0x3000).completed);
  // Request 0x24 restarts the unit, counted by RestartCount, and leaves no write open.
  ASSERT_TRUE(bench.Vendor(false, 0x24, 0, 0, 0).completed);
  EXPECT_EQ(wheel.RestartCount(), 1);
  EXPECT_FALSE(wheel.WriteOpen());
}

TEST(VendorFlashWrite, TheSecondMicrocontrollerIsWrittenInItsOwnSectors) {
  ModelBench bench(23);
  auto& wheel = bench.As<VendorWheel>();
  const Bytes first = wheel.ReadMemory(0x0400, 0x400, 0);
  // Request 79 with index 1 selects the second microcontroller; ReadMemory's third argument names
  // whose memory is read. Its sectors are 1 KB, so 0x0400 is a boundary and is erased, while
  // microcontroller 0's same addresses stay as they were.
  ASSERT_TRUE(bench.Vendor(false, 79, 0, 1, 0).completed);
  const Bytes data = Pattern(0x40, 0x90);
  ASSERT_TRUE(OpenWrite(bench, 0x0400).completed);
  ASSERT_TRUE(SendData(bench, data));
  Bytes expected(0x400, 0xFF);
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(wheel.ReadMemory(0x0400, 0x400, 1), expected) << "a 1 KB sector erased and programmed";
  EXPECT_EQ(wheel.ReadMemory(0x0400, 0x400, 0), first);
  EXPECT_TRUE(OpenWrite(bench, 0x4000).stalled) << "past its 16 KB";
}

TEST(VendorFlashWrite, ReportFaultsStrikeTheirPacketsOnly) {
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  // Packets are counted from one here: reports of packets 2 and 3 are dropped, packet 5's report
  // has its first data byte inverted, and packet 7 alone goes unprogrammed, as packet 8 is checked
  // programmed.
  wheel.writeFaults.DropReportsFrom(2, 2);
  wheel.writeFaults.CorruptReportsFrom(5);
  wheel.writeFaults.StopProgrammingFrom(7, 1);
  const Bytes data = Pattern(8 * 64, 0x11);
  ASSERT_TRUE(OpenWrite(bench, 0x6000).completed);
  ASSERT_TRUE(SendData(bench, data));
  const std::vector<Bytes> reports = bench.TakeIn();
  ASSERT_EQ(reports.size(), 6u) << "packets 2 and 3 unreported";
  std::vector<uint32_t> addresses;
  // Removing the chunk 0x100 and the base 0x6000 leaves each packet's offset: 0 is packet 1, 192
  // is packet 4, then steps of 64.
  for (const Bytes& r : reports) addresses.push_back((r[1] | r[2] << 8) - 0x100 - 0x6000);
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0, 192, 256, 320, 384, 448}));
  EXPECT_EQ(reports[2][3], data[256] ^ 0xFF) << "packet 5: its first data byte inverted";
  EXPECT_EQ(reports[2][4], data[257]);
  EXPECT_EQ(Bytes(reports[4].begin() + 3, reports[4].begin() + 35), Bytes(32, 0xFF))
      << "packet 7 did not program: the report tells the erased bytes";
  Bytes expected = data;
  // 0x6000 starts a sector, which the write erased, so packet 7's bytes 384..447 read 0xFF.
  std::fill(expected.begin() + 6 * 64, expected.begin() + 7 * 64, 0xFF);
  EXPECT_EQ(wheel.ReadMemory(0x6000, data.size()), expected);
}

TEST(VendorFlashWrite, AUnitThatHangsOrLeavesAtAPacketTakesNothingMore) {
  {
    ModelBench bench(10);
    auto& wheel = bench.As<VendorWheel>();
    const Bytes before = wheel.ReadMemory(0x3000, 0x1000);
    // The third packet is never acknowledged: two packets are programmed and reported, then even
    // request 1 goes unanswered until a power cycle, which also drops the open write.
    wheel.sessionFaults.StopAcknowledgingAtBlock(3);
    ASSERT_TRUE(OpenWrite(bench, 0x3000).completed);
    EXPECT_FALSE(SendData(bench, Pattern(0x1000, 0x44))) << "the transfer never completes";
    EXPECT_EQ(bench.TakeIn().size(), 2u);
    EXPECT_FALSE(bench.Vendor(false, 1, 0, 0, 0).completed) << "silent";
    EXPECT_NE(wheel.ReadMemory(0x3000, 0x1000), before) << "two packets programmed";
    wheel.PowerCycle();
    EXPECT_TRUE(bench.Vendor(false, 1, 0, 0, 0).completed);
    EXPECT_FALSE(wheel.WriteOpen());
  }
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  // Disappearing at the first packet takes the port down before any report.
  wheel.sessionFaults.DisappearAtBlock(1);
  ASSERT_TRUE(OpenWrite(bench, 0x3000).completed);
  SendData(bench, Pattern(0x40, 0x44));
  EXPECT_FALSE(bench.port.Connected());
  EXPECT_TRUE(bench.TakeIn().empty());
}

TEST(VendorFlashWrite, AStreamCanLeaveOutOrRepeatOnePacket) {
  ModelBench bench(10);
  auto& wheel = bench.As<VendorWheel>();
  // Stream packets here are counted from zero in 32-byte steps: the first stream leaves out the
  // one at 0x60, the next sends the one at 0xA0 twice, and the third, 2048 packets for type 10's
  // 64 KB, is whole.
  wheel.writeFaults.SkipStreamPacket(3);
  wheel.writeFaults.RepeatStreamPacket(5, 2);
  // Each call asks request 71 for the whole flash stream and returns the 16-bit address of every
  // packet that arrived within one answer time.
  auto streamAddresses = [&bench] {
    EXPECT_TRUE(bench.Vendor(false, 71, 0, 0, 0).completed);
    bench.Advance(kxdev::kAnswerLatency);
    std::vector<uint32_t> addresses;
    for (const Bytes& p : bench.TakeIn()) addresses.push_back(p[1] | p[2] << 8);
    return addresses;
  };
  const std::vector<uint32_t> first = streamAddresses();
  ASSERT_EQ(first.size(), 2047u);
  EXPECT_EQ(first[2], 0x40u);
  EXPECT_EQ(first[3], 0x80u) << "packet 3 left out";
  const std::vector<uint32_t> second = streamAddresses();
  ASSERT_EQ(second.size(), 2049u);
  EXPECT_EQ(second[5], 0xA0u);
  EXPECT_EQ(second[6], 0xA0u) << "packet 5 twice";
  EXPECT_EQ(streamAddresses().size(), 2048u) << "the third stream is whole";
}

}  // namespace
}  // namespace kxdevtest
