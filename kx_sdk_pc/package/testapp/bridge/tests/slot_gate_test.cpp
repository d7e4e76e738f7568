#include "bridge/slot_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kx {
namespace {

TEST(SlotGate, WriterTurnsNewReadersAwayAndWaitsForTheOthers) {
  SlotGate gate;
  ASSERT_TRUE(GateTryEnterShared(gate, 4));
  ASSERT_TRUE(GateTryEnterShared(gate, 8));
  ASSERT_TRUE(GateTryEnterShared(gate, 4 + 4 * kGateReaderLines)) << "shares a counter with thread 4";

  ASSERT_TRUE(GateTryClaim(gate));
  EXPECT_FALSE(GateTryClaim(gate)) << "one writer at a time";
  EXPECT_FALSE(GateTryEnterShared(gate, 12)) << "readers never wait for a writer";
  EXPECT_FALSE(GateDrained(gate));
  GateLeaveShared(gate, 4);
  GateLeaveShared(gate, 8);
  EXPECT_FALSE(GateDrained(gate));
  GateLeaveShared(gate, 4 + 4 * kGateReaderLines);
  EXPECT_TRUE(GateDrained(gate));

  GateRelease(gate);
  EXPECT_TRUE(GateTryEnterShared(gate, 12));
  GateLeaveShared(gate, 12);
}

// Readers use what the writer changes, without a lock of their own: the gate
// alone must keep them apart (ThreadSanitizer reports a race otherwise).
TEST(SlotGate, ReadersNeverSeeAWriterAtWork) {
  SlotGate gate;
  struct Slot {
    uint64_t Generation = 0;
    uint64_t Copy = 0;  // always equal to generation outside a writer's work
  } slot;
  std::atomic<int> readersInside{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> entered{0}, torn{0};

  auto reader = [&](uint32_t key) {
    while (!stop.load()) {
      if (!GateTryEnterShared(gate, key)) {
        std::this_thread::yield();  // a refused client comes back later
        continue;
      }
      readersInside.fetch_add(1);
      if (slot.Generation != slot.Copy) torn.fetch_add(1);
      readersInside.fetch_sub(1);
      GateLeaveShared(gate, key);
      entered.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t key : {4u, 8u}) threads.emplace_back(reader, key);

  constexpr int kSwaps = 500;
  for (int i = 0; i < kSwaps; ++i) {
    while (!GateTryClaim(gate)) std::this_thread::yield();
    while (!GateDrained(gate)) std::this_thread::yield();
    EXPECT_EQ(readersInside.load(), 0);
    ++slot.Generation;
    std::this_thread::yield();
    slot.Copy = slot.Generation;
    GateRelease(gate);
  }
  // Let the readers get in at least once more after the last swap.
  const uint64_t seen = entered.load();
  while (entered.load() < seen + 3) std::this_thread::yield();
  stop.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(slot.Generation, uint64_t{kSwaps});
}

}  // namespace
}  // namespace kx
