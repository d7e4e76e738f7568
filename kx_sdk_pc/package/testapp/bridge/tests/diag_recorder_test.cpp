/*
 * Tests of the diagnostic ring: appends up to a capacity, the oldest entries dropped and counted,
 * and log blocks that are taken and empty the ring. Every test uses TestMemory, which counts
 * outstanding allocations and can be made to fail. TearDown resets the ring and expects nothing
 * left allocated, so each test also checks for leaks. Each entry carries its number n in Detail,
 * with Counter and ThreadId derived from n, so TakeLog can confirm every entry arrived intact.
 */
#include "bridge/diag_recorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kx {
namespace {

// Heap memory that counts what is outstanding and can be told to fail.
struct TestMemory {
  static inline int g_outstanding = 0;
  // At 0 every allocation fails; a positive count lets that many succeed and then fails.
  static inline int g_failAfter = -1;  // allocations left before failing; -1: never
  static void* Allocate(size_t bytes) {
    if (g_failAfter == 0) return nullptr;
    if (g_failAfter > 0) --g_failAfter;
    ++g_outstanding;
    return std::malloc(bytes);
  }
  static void Release(void* p) {
    // TakeLog frees the log block through this as well, so the count only returns to 0 when that
    // block came from Allocate.
    --g_outstanding;
    std::free(p);
  }
};
constexpr DiagMemory kMemory{TestMemory::Allocate, TestMemory::Release};

class DiagRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestMemory::g_outstanding = 0;
    TestMemory::g_failAfter = -1;
  }
  void TearDown() override {
    DiagRingReset(ring_, kMemory);
    EXPECT_EQ(TestMemory::g_outstanding, 0);
  }
  bool Append(uint32_t n, uint32_t capacity) {
    // The opcode cycles through 5 to 16, and Counter (1000 + n) and ThreadId (40 + n) are tied to
    // Detail = n for the checks in TakeLog.
    return DiagRingAppend(ring_, DiagEntry{OpcodeFor(n), -2, n, 1000u + n, 0x7FF600000000u + n, 40 + n},
                          capacity, kMemory);
  }
  static uint32_t OpcodeFor(uint32_t n) { return 5 + n % 12; }

  // Header and entry details of a log block, then the block released.
  struct Log {
    DiagLogHeader Header;
    std::vector<uint32_t> Details;
  };
  Log TakeLog() {
    uint32_t length = 0;
    void* block = DiagRingTakeLogBlock(ring_, &length, kMemory);
    Log log{};
    if (block == nullptr) return log;
    EXPECT_GE(length, sizeof(DiagLogHeader));
    std::memcpy(&log.Header, block, sizeof log.Header);
    // The length must be exactly the header plus Count entries.
    EXPECT_EQ(length, sizeof(DiagLogHeader) + log.Header.Count * sizeof(DiagEntry));
    for (uint32_t i = 0; i < log.Header.Count; ++i) {
      DiagEntry e;
      // Entries follow the header back to back; memcpy avoids unaligned reads.
      std::memcpy(&e, static_cast<uint8_t*>(block) + sizeof(DiagLogHeader) + i * sizeof e, sizeof e);
      EXPECT_EQ(uint64_t{e.Counter}, 1000u + e.Detail);
      EXPECT_EQ(uint32_t{e.ThreadId}, 40 + e.Detail);
      log.Details.push_back(e.Detail);
    }
    TestMemory::Release(block);
    return log;
  }

  DiagRing ring_{};
};

// Capacity 2 with three appends: entry 1 is dropped, and 2 and 3 stay, oldest first, at 32 bytes
// each.
TEST_F(DiagRingTest, KeepsTheNewestUpToCapacityAndCountsDrops) {
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(Append(n, 2));
  const Log log = TakeLog();
  EXPECT_EQ(log.Header.Count, 2u);
  EXPECT_EQ(log.Header.EntrySize, 32u);
  EXPECT_EQ(log.Header.Dropped, 1u);
  EXPECT_EQ(log.Details, (std::vector<uint32_t>{2, 3}));

  // Taking the block empties the ring but keeps the dropped count, so a later
  // block still reports it.
  const Log again = TakeLog();
  EXPECT_EQ(again.Header.Count, 0u);
  EXPECT_EQ(again.Header.Dropped, 1u);
}

TEST_F(DiagRingTest, NoBlockWhenNothingWasEverRecorded) {
  uint32_t length = 99;
  EXPECT_EQ(DiagRingTakeLogBlock(ring_, &length, kMemory), nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(Append(1, 4));
  EXPECT_EQ(TakeLog().Details, (std::vector<uint32_t>{1}));
  // Once the only entry is taken and nothing has been dropped, no block comes back at all.
  EXPECT_EQ(DiagRingTakeLogBlock(ring_, &length, kMemory), nullptr) << "taken, and nothing dropped";
}

TEST_F(DiagRingTest, OrderSurvivesGrowthAndWrapping) {
  // 250 appends at capacity 100: the first 150 are dropped, and entries 150 to 249 stay in order
  // through storage growth and wrapping.
  for (uint32_t n = 0; n < 250; ++n) ASSERT_TRUE(Append(n, 100));
  const Log log = TakeLog();
  ASSERT_EQ(log.Header.Count, 100u);
  EXPECT_EQ(log.Header.Dropped, 150u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(log.Details[i], 150 + i);
}

TEST_F(DiagRingTest, SmallerCapacityDropsDownToIt) {
  for (uint32_t n = 0; n < 10; ++n) ASSERT_TRUE(Append(n, 10));
  // Appending with capacity 3 trims the ten held entries plus the new one down to 3, so 8 are
  // dropped and 8, 9 and 10 stay.
  ASSERT_TRUE(Append(10, 3));
  const Log log = TakeLog();
  EXPECT_EQ(log.Details, (std::vector<uint32_t>{8, 9, 10}));
  EXPECT_EQ(log.Header.Dropped, 8u);
}

TEST_F(DiagRingTest, ZeroCapacityRecordsNothing) {
  // A capacity of 0 refuses the entry and leaves no block to take.
  EXPECT_FALSE(Append(1, 0));
  uint32_t length;
  EXPECT_EQ(DiagRingTakeLogBlock(ring_, &length, kMemory), nullptr);
}

TEST_F(DiagRingTest, NoMemoryLosesOnlyTheNewEntry) {
  for (uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(Append(n, 64));  // fills the first storage
  // The next allocation fails, and the failed append must neither lose the eight entries nor count
  // a drop.
  TestMemory::g_failAfter = 0;
  EXPECT_FALSE(Append(8, 64)) << "growing needs memory";
  // The log block cannot be had either: the ring keeps its entries.
  uint32_t length;
  EXPECT_EQ(DiagRingTakeLogBlock(ring_, &length, kMemory), nullptr);
  // With memory back, the block shows all eight entries and no drops.
  TestMemory::g_failAfter = -1;
  const Log log = TakeLog();
  EXPECT_EQ(log.Header.Count, 8u);
  EXPECT_EQ(log.Header.Dropped, 0u);
}

TEST_F(DiagRingTest, ResetForgetsEntriesAndDrops) {
  // Five appends at capacity 2 leave drops behind. Reset must clear the drops too, or a block
  // would still come back to report them.
  for (uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(Append(n, 2));
  DiagRingReset(ring_, kMemory);
  uint32_t length;
  EXPECT_EQ(DiagRingTakeLogBlock(ring_, &length, kMemory), nullptr);
}

}  // namespace
}  // namespace kx
