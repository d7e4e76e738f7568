// The bootloader products' firmware, driven with hand-built bulk commands:
// answers and their layout, the erase rule, refusals, the EEPROM count, the
// 24-bit word layout of product 4, exits, and the fault switches.
#include <gtest/gtest.h>

#include "kxdev/bootloader_wheel.h"
#include "model_bench.h"

namespace kxdevtest {
namespace {

using kxdev::BootloaderWheel;

uint16_t Echo(const Bytes& answer) { return static_cast<uint16_t>(answer[2] | (answer[3] << 8)); }

// Where each product keeps its records, as the product descriptions give them.
struct ProductCase {
  ULONG type;
  size_t packet;
  uint16_t versionAddress;
  uint16_t serialAddress;
  uint16_t checksumAddress;
  bool words;  // 24-bit words: version little-endian, records interleaved
};

constexpr ProductCase kProducts[] = {
    {1, 12, 0x1012, 0x8003, 0x8000, false},  {2, 36, 0x1700, 0x8003, 0x8000, false},
    {3, 12, 0x1012, 0x8003, 0x8000, false},  {4, 12, 0xA3FE, 0xA402, 0xA400, true},
    {5, 12, 0x1012, 0x8003, 0x8000, false},  {9, 12, 0x2012, 0x8003, 0x8000, false},
    {22, 12, 0x2012, 0x8003, 0x8000, false}, {27, 12, 0x2012, 0x8003, 0x8000, false},
    {28, 12, 0x2012, 0x8003, 0x8000, false},
};

// Data bytes of an answer, the phantom slots of 24-bit words left out.
Bytes DataOf(const Bytes& answer, size_t count, bool words) {
  Bytes data;
  for (size_t slot = 4; slot < answer.size() && data.size() < count; ++slot)
    if (!words || (slot - 4) % 4 != 3) data.push_back(answer[slot]);
  return data;
}

uint32_t LittleValue(const Bytes& bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= uint32_t{bytes[i]} << (8 * i);
  return v;
}

TEST(BootloaderWheel, EveryProductAnswersItsRecordsFromWhereItKeepsThem) {
  for (const ProductCase& c : kProducts) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type);
    ModelBench bench(c.type);
    const kxdev::WheelValues& values = kxdev::ValuesOfProduct(c.type);

    // Running firmware: version query and reads, acknowledged with 0x06.
    auto answers = bench.Exchange(Command(0x3D, 0, 0, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].size(), c.packet);
    EXPECT_EQ(answers[0][0], kxdev::kApplicationAck);
    EXPECT_EQ(answers[0][1], 0x3D);
    EXPECT_EQ(answers[0][4], values.bootloaderVersion);
    if (c.words) {
      EXPECT_EQ(answers[0][6] | (answers[0][7] << 8), values.identityWord);
    }

    answers = bench.Exchange(Command(0x3C, c.versionAddress & 0xFF, c.versionAddress >> 8, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Echo(answers[0]), c.versionAddress);
    const Bytes version = DataOf(answers[0], 2, c.words);
    const uint32_t stored = c.words ? LittleValue(version) : (version[0] << 8 | version[1]);
    EXPECT_EQ(stored, values.firmwareVersion);

    answers = bench.Exchange(Command(0x3C, c.serialAddress & 0xFF, c.serialAddress >> 8, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(LittleValue(DataOf(answers[0], 4, c.words)), values.serial);

    answers = bench.Exchange(Command(0x3C, c.checksumAddress & 0xFF, c.checksumAddress >> 8, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(LittleValue(DataOf(answers[0], 3, c.words)), values.checksum);

    // Enter: answered by the firmware, then the bootloader answers with 0x20.
    answers = bench.Exchange(Command(0x38, 0, 0, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], kxdev::kApplicationAck);
    EXPECT_TRUE(bench.As<BootloaderWheel>().InBootloader());
    answers = bench.Exchange(Command(0x3D, 0, 0, {}, c.packet));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], 0x20);
  }
}

TEST(BootloaderWheel, FirstFlashWriteOfASessionErasesTheApplicationFlash) {
  ModelBench bench(1);  // bootloader below 0x1000, 8-byte blocks, flash up to 0x1FFF
  auto& wheel = bench.As<BootloaderWheel>();
  const Bytes bootloaderBefore = wheel.ReadMemory(0x0FF8, 8);
  const Bytes farBefore = wheel.ReadMemory(0x1F00, 8);
  ASSERT_NE(farBefore, Bytes(8, 0xFF)) << "the factory image fills the application flash";

  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  auto answers = bench.Exchange(Command(0x39, 0x00, 0x10, {0xF0, 0xF1, 0x0F, 0x3C, 0x00, 0xFF, 0x81, 0x7E}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 0x20);
  EXPECT_EQ(Echo(answers[0]), 0x1000);
  EXPECT_EQ(wheel.ReadMemory(0x1000, 8), (Bytes{0xF0, 0xF1, 0x0F, 0x3C, 0x00, 0xFF, 0x81, 0x7E}));
  EXPECT_EQ(wheel.ReadMemory(0x1F00, 8), Bytes(8, 0xFF)) << "the rest of the application flash is erased";
  EXPECT_EQ(wheel.ReadMemory(0x0FF8, 8), bootloaderBefore) << "the bootloader keeps itself";

  // The same block again in the same session: programming only clears bits.
  bench.Exchange(Command(0x39, 0x00, 0x10, {0x0F, 0xF1, 0xF0, 0x5A, 0xFF, 0x00, 0x18, 0xE7}, 12));
  EXPECT_EQ(wheel.ReadMemory(0x1000, 8), (Bytes{0x00, 0xF1, 0x00, 0x18, 0x00, 0x00, 0x00, 0x66}));

  // A read answers what the flash holds and changes nothing.
  answers = bench.Exchange(Command(0x3C, 0x00, 0x10, {}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Bytes(answers[0].begin() + 4, answers[0].end()), (Bytes{0x00, 0xF1, 0x00, 0x18, 0x00, 0x00, 0x00, 0x66}));

  // A new session erases again before its first block.
  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  bench.Exchange(Command(0x39, 0x08, 0x10, {1, 2, 3, 4, 5, 6, 7, 8}, 12));
  EXPECT_EQ(wheel.ReadMemory(0x1000, 16), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BootloaderWheel, RefusesWritesItCannotDoAndIgnoresFlashWritesOutsideTheBootloader) {
  ModelBench bench(1);
  auto& wheel = bench.As<BootloaderWheel>();
  const Bytes image = wheel.ReadMemory(0x0FF8, 24);

  // Running firmware: a flash write gets no answer and writes nothing.
  EXPECT_TRUE(bench.Exchange(Command(0x39, 0x00, 0x10, Bytes(8, 0), 12)).empty());
  // Nor does a packet that is not a command.
  EXPECT_TRUE(bench.Exchange(Bytes{0x01, 0x38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).empty());

  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  struct Refused {
    const char* what;
    Bytes packet;
  };
  const Refused refused[] = {
      {"below the lowest writable address", Command(0x39, 0xF8, 0x0F, Bytes(8, 0), 12)},
      {"not aligned to a block", Command(0x39, 0x04, 0x10, Bytes(8, 0), 12)},
      {"beyond the flash", Command(0x39, 0x00, 0x20, Bytes(8, 0), 12)},
      {"a short packet", Command(0x39, 0x00, 0x10, Bytes(4, 0), 8)},
      {"an unknown command", Command(0x3E, 0x00, 0x10, {}, 12)},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    auto answers = bench.Exchange(r.packet);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], kxdev::kRefusedAck);
    EXPECT_EQ(answers[0][1], r.packet[1]);
    EXPECT_EQ(Echo(answers[0]), r.packet[2] | (r.packet[3] << 8));
  }
  EXPECT_EQ(wheel.ReadMemory(0x0FF8, 24), image) << "refused writes neither erase nor program";
}

TEST(BootloaderWheel, WordProductKeepsPhantomBytesInItsFlashBlocks) {
  ModelBench bench(4);  // flash of 24-bit words, two addresses per word
  auto& wheel = bench.As<BootloaderWheel>();
  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  // Two words as the interleaved layout carries them; the pad slots hold
  // bytes that are not zero, which the phantom bytes must not keep.
  auto answers = bench.Exchange(Command(0x39, 0x00, 0x14, {0x11, 0x22, 0x33, 0x99, 0x44, 0x55, 0x66, 0x99}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 0x20);
  answers = bench.Exchange(Command(0x3C, 0x00, 0x14, {}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Bytes(answers[0].begin() + 4, answers[0].end()), (Bytes{0x11, 0x22, 0x33, 0x00, 0x44, 0x55, 0x66, 0x00}));
  // The next block is four addresses on; two addresses on is misaligned.
  EXPECT_EQ(bench.Exchange(Command(0x39, 0x04, 0x14, Bytes(8, 0), 12))[0][0], 0x20);
  EXPECT_EQ(bench.Exchange(Command(0x39, 0x02, 0x14, Bytes(8, 0), 12))[0][0], kxdev::kRefusedAck);
  EXPECT_EQ(wheel.ReadMemory(0x1404, 4), (Bytes{0, 0, 0, 0}));
}

TEST(BootloaderWheel, EepromWritesTakeTheirCountInAddressUnits) {
  struct Case {
    ULONG type;
    uint8_t low;
    uint8_t count;
    Bytes data;
    uint32_t address;
    Bytes stored;
  };
  const Case cases[] = {
      {1, 0x03, 4, {0xDE, 0xAD, 0xBE, 0xEF, 0x77}, 0x8003, {0xDE, 0xAD, 0xBE, 0xEF, 0xFF}},
      {4, 0x02, 3, {0xA1, 0xA2, 0xA3, 0x00, 0xA4, 0x00, 0x77}, 0xA402, {0xA1, 0xA2, 0xA3, 0x00, 0xA4, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type);
    ModelBench bench(c.type);
    auto& wheel = bench.As<BootloaderWheel>();
    // Outside the bootloader, answered by the running firmware.
    auto answers = bench.Exchange(Command(0x3A, c.low, c.count, c.data, 12));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], kxdev::kApplicationAck);
    EXPECT_EQ(answers[0][2], c.low) << "the echo is the address's low byte";
    EXPECT_EQ(answers[0][3], 0);
    EXPECT_EQ(wheel.ReadMemory(c.address, c.stored.size()), c.stored);
  }
  ModelBench bench(1);  // 128 bytes of EEPROM at 0x8000
  const Bytes before = bench.As<BootloaderWheel>().ReadMemory(0x807C, 4);
  auto answers = bench.Exchange(Command(0x3A, 0x7D, 4, {1, 2, 3, 4}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], kxdev::kRefusedAck) << "a write past the EEPROM's end";
  EXPECT_EQ(bench.As<BootloaderWheel>().ReadMemory(0x807C, 4), before);
}

TEST(BootloaderWheel, ThirdSpaceOfProduct2IsWrittenInAlignedRows) {
  ModelBench bench(2);
  auto& wheel = bench.As<BootloaderWheel>();
  wheel.WriteMemory(0x3FC0, Bytes(65, 0x00));
  const Bytes flashBefore = wheel.ReadMemory(0x2000, 4);
  bench.Exchange(Command(0x38, 0, 0, {}, 36));
  Bytes row(32);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(0x40 + i);
  auto answers = bench.Exchange(Command(0x39, 0xC0, 0x3F, row, 36));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 0x20);
  EXPECT_EQ(answers[0].size(), 36u);
  EXPECT_EQ(wheel.ReadMemory(0x3FC0, 32), row);
  EXPECT_EQ(wheel.ReadMemory(0x3FE0, 33), Bytes(33, 0xFF)) << "the rest of the space is erased";
  EXPECT_EQ(bench.Exchange(Command(0x39, 0xE0, 0x3F, row, 36))[0][0], kxdev::kRefusedAck) << "rows are 64-aligned";
  EXPECT_EQ(wheel.ReadMemory(0x2000, 4), flashBefore) << "writing the third space leaves the flash alone";
}

TEST(BootloaderWheel, ExitsAreCountedNeverAnsweredAndLeaveTheBootloader) {
  ModelBench bench(3);
  auto& wheel = bench.As<BootloaderWheel>();
  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  bench.port.ClearTranscript();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(bench.Out(Command(0x3B, 0, 0, {}, 12)));
  bench.Advance(kxsim::Ms(10));
  EXPECT_EQ(wheel.ExitCount(), 20);
  EXPECT_FALSE(wheel.InBootloader());
  int outs = 0;
  for (const auto& e : bench.port.Transcript()) {
    EXPECT_EQ(e.kind, kxsim::UsbExchange::Kind::BulkOut) << "nothing comes back";
    ++outs;
  }
  EXPECT_EQ(outs, 20);
  auto answers = bench.Exchange(Command(0x3D, 0, 0, {}, 12));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], kxdev::kApplicationAck) << "the running firmware answers again";
}

TEST(BootloaderWheel, AnswerFaultsApplyInOrderWhileCommandsStillAct) {
  ModelBench bench(1);
  auto& wheel = bench.As<BootloaderWheel>();
  const Bytes read = Command(0x3C, 0x00, 0x10, {}, 12);

  // Dropped: the enter takes effect, its answer never comes.
  wheel.faults.DropAnswers(2);
  EXPECT_TRUE(bench.Exchange(Command(0x38, 0, 0, {}, 12)).empty());
  EXPECT_TRUE(wheel.InBootloader());
  EXPECT_TRUE(bench.Exchange(read).empty());
  EXPECT_EQ(bench.Exchange(read).size(), 1u);

  // Late: nothing within the host's 250 ms, then the answer.
  wheel.faults.AnswerLate(kxsim::Ms(400));
  const kxsim::Ticks sent = bench.system.scheduler.Now();
  EXPECT_TRUE(bench.Exchange(read).empty());
  bench.Advance(kxsim::Ms(250));
  EXPECT_TRUE(bench.TakeIn().empty());
  bench.Advance(kxsim::Ms(150));
  auto answers = bench.TakeIn();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Echo(answers[0]), 0x1000);
  const auto transcript = bench.port.Transcript();
  EXPECT_EQ(transcript.back().kind, kxsim::UsbExchange::Kind::BulkIn);
  EXPECT_EQ(transcript.back().time - sent, kxsim::Ms(400) + kxdev::kAnswerLatency);

  // Wrong echo, then a bad first byte, then a clean answer.
  wheel.faults.WrongEcho();
  wheel.faults.BadFirstByte();
  answers = bench.Exchange(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 0x20);
  EXPECT_EQ(Echo(answers[0]), 0x1001);
  answers = bench.Exchange(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0][0], 0x20);
  EXPECT_EQ(Echo(answers[0]), 0x1000);
  answers = bench.Exchange(read);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0][0], 0x20);

  // Stalled: the transfer fails and the command does nothing.
  wheel.faults.StallCommands(1);
  EXPECT_FALSE(bench.Out(Command(0x3B, 0, 0, {}, 12)));
  EXPECT_EQ(wheel.ExitCount(), 0);
  EXPECT_TRUE(wheel.InBootloader());

  // Silent: commands act, nothing is answered until the switch is back.
  wheel.faults.SetSilent(true);
  EXPECT_TRUE(bench.Exchange(Command(0x39, 0x00, 0x10, Bytes(8, 0x12), 12)).empty());
  EXPECT_TRUE(bench.Exchange(read).empty());
  EXPECT_EQ(wheel.ReadMemory(0x1000, 1), Bytes{0x12});
  wheel.faults.SetSilent(false);
  EXPECT_EQ(bench.Exchange(read).size(), 1u);
}

}  // namespace
}  // namespace kxdevtest
