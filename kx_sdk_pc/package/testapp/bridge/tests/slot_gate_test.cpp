#include "bridge/slot_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {
namespace {

// Sleeps on a condition variable while the watched value stays as seen,
// counting each time a writer goes to sleep. A waker changes the value first
// and then takes the lock to notify, so no wake-up is lost.
std::mutex g_lock;
std::condition_variable g_changed;
int g_sleeps = 0;

void CountedWait(std::atomic<uint32_t>* address, uint32_t expected) {
  std::unique_lock<std::mutex> hold(g_lock);
  ++g_sleeps;
  g_changed.notify_all();
  g_changed.wait(hold, [&] { return address->load() != expected; });
}
void Wake(std::atomic<uint32_t>*) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_changed.notify_all();
}
constexpr GateWaiting kWaiting{CountedWait, Wake};

int Sleeps() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_sleeps;
}

// Until a writer has gone to sleep `n` times in all.
void WaitForSleeps(int n) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_changed.wait(hold, [&] { return g_sleeps >= n; });
}

TEST(SlotGate, WriterTurnsNewReadersAwayAndWaitsForTheOthers) {
  SlotGate gate;
  ASSERT_TRUE(GateTryEnterShared(gate, 4, kWaiting));
  ASSERT_TRUE(GateTryEnterShared(gate, 8, kWaiting));
  ASSERT_TRUE(GateTryEnterShared(gate, 4 + 4 * kGateReaderLines, kWaiting)) << "shares a counter with thread 4";

  std::atomic<bool> entered{false};
  const int sleeps = Sleeps();
  std::thread writer([&] {
    GateEnterExclusive(gate, kWaiting);
    entered.store(true);
  });
  // The writer shuts new readers out at once, then sleeps on the readers inside.
  WaitForSleeps(sleeps + 1);
  EXPECT_FALSE(GateTryEnterShared(gate, 12, kWaiting)) << "readers never wait for a writer";
  GateLeaveShared(gate, 4, kWaiting);
  GateLeaveShared(gate, 8, kWaiting);
  EXPECT_FALSE(entered.load()) << "one reader is still inside";
  GateLeaveShared(gate, 4 + 4 * kGateReaderLines, kWaiting);
  writer.join();
  EXPECT_TRUE(entered.load());

  GateLeaveExclusive(gate, kWaiting);
  EXPECT_TRUE(GateTryEnterShared(gate, 12, kWaiting));
  GateLeaveShared(gate, 12, kWaiting);
}

// A call that stays in the library for long keeps a writer asleep, not
// spinning: it goes to sleep once and is woken by the call's return.
TEST(SlotGate, AWriterSleepsWhileACallStaysInside) {
  SlotGate gate;
  ASSERT_TRUE(GateTryEnterShared(gate, 4, kWaiting));
  const int sleeps = Sleeps();
  std::thread writer([&] {
    GateEnterExclusive(gate, kWaiting);
    GateLeaveExclusive(gate, kWaiting);
  });
  WaitForSleeps(sleeps + 1);
  // Asleep on the reader's counter; nothing wakes it before the call returns.
  GateLeaveShared(gate, 4, kWaiting);
  writer.join();
  EXPECT_EQ(Sleeps(), sleeps + 1) << "one sleep, no busy rounds after it";
}

// A second writer sleeps until the first one lets go.
TEST(SlotGate, WritersTakeTurns) {
  SlotGate gate;
  GateEnterExclusive(gate, kWaiting);
  std::atomic<bool> second{false};
  const int sleeps = Sleeps();
  std::thread writer([&] {
    GateEnterExclusive(gate, kWaiting);
    second.store(true);
    GateLeaveExclusive(gate, kWaiting);
  });
  WaitForSleeps(sleeps + 1);
  EXPECT_FALSE(second.load());
  GateLeaveExclusive(gate, kWaiting);
  writer.join();
  EXPECT_TRUE(second.load());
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
      if (!GateTryEnterShared(gate, key, kWaiting)) {
        std::this_thread::yield();  // a refused client comes back later
        continue;
      }
      readersInside.fetch_add(1);
      if (slot.Generation != slot.Copy) torn.fetch_add(1);
      readersInside.fetch_sub(1);
      GateLeaveShared(gate, key, kWaiting);
      entered.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t key : {4u, 8u}) threads.emplace_back(reader, key);

  constexpr int kSwaps = 500;
  for (int i = 0; i < kSwaps; ++i) {
    GateEnterExclusive(gate, kWaiting);
    EXPECT_EQ(readersInside.load(), 0);
    ++slot.Generation;
    std::this_thread::yield();
    slot.Copy = slot.Generation;
    GateLeaveExclusive(gate, kWaiting);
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
