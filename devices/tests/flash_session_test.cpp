// A bootloader session under faults that strike at a given flash block, and
// what the unit does when it is powered again.
#include <gtest/gtest.h>

#include "kxdev/bootloader_wheel.h"
#include "model_bench.h"

namespace kxdevtest {
namespace {

using kxdev::BootloaderWheel;

// Drives a bootloader model through a flash session in which a fault switch strikes one numbered
// block, and checks what the unit answers, what it programs and where it starts after a power
// cycle. Block builds command 0x39 with the block's address split into its two parameter bytes,
// low byte first, and eight copies of one value, which fill the 12-byte packet exactly. A unit
// halted at a block stays in its bootloader with its application marked incomplete until a later
// session completes it.
Bytes Block(uint16_t address, uint8_t value) {
  return Command(0x39, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), Bytes(8, value), 12);
}

TEST(FlashSession, AUnitThatStopsAtABlockTakesNothingMoreAndRestartsInItsBootloader) {
  ModelBench bench(1);
  auto& wheel = bench.As<BootloaderWheel>();
  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  // Blocks are counted from one: 0x1000 is block 1 and still answered, 0x1008 is block 2.
  wheel.flashFaults.StopAcknowledgingAtBlock(2);
  EXPECT_EQ(bench.Exchange(Block(0x1000, 0x11)).size(), 1u);
  EXPECT_TRUE(bench.Exchange(Block(0x1008, 0x22)).empty());  // the second block: no answer
  // Same parameter layout as Block, so this names 0x1000; once stopped, the unit answers nothing.
  EXPECT_TRUE(bench.Exchange(Command(0x3C, 0x00, 0x10, {}, 12)).empty());
  bench.Exchange(Command(0x3B, 0, 0, {}, 12));  // not even an exit is taken
  EXPECT_TRUE(wheel.InBootloader());
  EXPECT_EQ(wheel.ExitCount(), 0);
  EXPECT_EQ(wheel.ReadMemory(0x1008, 8), Bytes(8, 0xFF)) << "the block it stopped at was not programmed";
  EXPECT_TRUE(wheel.ApplicationIncomplete());

  wheel.flashFaults.Clear();
  wheel.PowerCycle();
  EXPECT_TRUE(wheel.InBootloader()) << "an incomplete application keeps the unit in its bootloader";
  EXPECT_EQ(bench.Exchange(Command(0x3C, 0x00, 0x10, {}, 12)).size(), 1u);
  bench.Exchange(Command(0x3B, 0, 0, {}, 12));
  EXPECT_FALSE(wheel.ApplicationIncomplete());
  wheel.PowerCycle();
  EXPECT_FALSE(wheel.InBootloader()) << "a complete application runs at power-up";
}

TEST(FlashSession, LateAnswersAndALeavingUnit) {
  ModelBench bench(1);
  auto& wheel = bench.As<BootloaderWheel>();
  bench.Exchange(Command(0x38, 0, 0, {}, 12));
  // From block 2, one answer, 300 ms late; 0x1010 after it is answered on time.
  wheel.flashFaults.AnswerLateFromBlock(2, kxsim::Ms(300), 1);
  EXPECT_EQ(bench.Exchange(Block(0x1000, 0x11)).size(), 1u);
  EXPECT_TRUE(bench.Exchange(Block(0x1008, 0x22)).empty());  // not within the usual time
  bench.Advance(kxsim::Ms(300));
  EXPECT_EQ(bench.TakeIn().size(), 1u);
  EXPECT_EQ(wheel.ReadMemory(0x1008, 8), Bytes(8, 0x22)) << "a late answer still programs";
  EXPECT_EQ(bench.Exchange(Block(0x1010, 0x33)).size(), 1u) << "only one answer was late";

  // Counted from the next block sent, so 0x1018 is struck; the port goes down and the block stays
  // unprogrammed.
  wheel.flashFaults.DisappearAtBlock(1);
  EXPECT_TRUE(bench.Exchange(Block(0x1018, 0x44)).empty());
  EXPECT_FALSE(bench.port.Connected());
  EXPECT_EQ(wheel.ReadMemory(0x1018, 8), Bytes(8, 0xFF));
}

}  // namespace
}  // namespace kxdevtest
