// Virtual time: waits end at their deadline without real waiting, time moves
// only when every managed thread waits, and callbacks run in due order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "kxsim/system.h"

namespace kxsim {
namespace {

// A virtual 65 s sleep; the 5 s real-time bound only checks that the sleep did not wait in real
// time.
TEST(Scheduler, LongVirtualSleepsTakeNoRealTime) {
  System system;
  const auto realStart = std::chrono::steady_clock::now();
  system.scheduler.Sleep(Ms(65'000));
  EXPECT_EQ(system.scheduler.Now(), Ms(65'000));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
}

TEST(Scheduler, TimeWaitsForBusyThreads) {
  // A thread that is still working keeps the clock still, however long it
  // takes in real time: the waiter's 10 ms time-out does not fire first.
  System system;
  std::atomic<bool> release{false};
  bool done = false;
  // The worker spins on an atomic without waiting through the scheduler, so while it spins the
  // scheduler treats it as running and holds the clock.
  auto worker = system.scheduler.StartThread("worker", [&] {
    while (!release.load()) std::this_thread::yield();
    // done is changed under the scheduler lock, and the waiters are woken afterwards, so Wait
    // rechecks its predicate.
    auto lock = system.scheduler.Locked();
    done = true;
    system.scheduler.WakeWaitersLocked();
  });
  auto helper = system.scheduler.StartThread("releaser", [&] {
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    release = true;
  });
  // Returns true when the predicate holds before the deadline of 10 ms after the current virtual
  // time.
  const bool got = system.scheduler.Wait([&] { return done; }, system.scheduler.Now() + Ms(10), "done");
  EXPECT_TRUE(got);
  // The clock never moved, because the worker was never waiting before done became true.
  EXPECT_EQ(system.scheduler.Now(), 0);
  system.scheduler.Join(worker);
  system.scheduler.Join(helper);
}

TEST(Scheduler, TimedWaitsEndInDeadlineOrder) {
  System system;
  std::vector<int> order;
  std::mutex orderMutex;
  std::vector<ThreadHandle> threads;
  // Started in the order 30, 10, 20, the sleepers are expected to finish in deadline order.
  for (int delay : {30, 10, 20}) {
    threads.push_back(system.scheduler.StartThread("sleeper", [&, delay] {
      system.scheduler.Sleep(Ms(delay));
      std::lock_guard lock(orderMutex);
      order.push_back(delay);
      // Every sleep began at time 0, so each sleeper wakes with Now() equal to its own delay.
      EXPECT_EQ(system.scheduler.Now(), Ms(delay));
    }));
  }
  for (auto& t : threads) system.scheduler.Join(t);
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(Scheduler, CallbacksRunAtTheirTimeAndCanBeCancelled) {
  System system;
  std::vector<std::pair<int, Ticks>> fired;
  std::mutex m;
  auto record = [&](int id) {
    return [&, id] {
      std::lock_guard lock(m);
      fired.emplace_back(id, system.scheduler.Now());
    };
  };
  // Callbacks 1 and 3 share the 5 ms due time, and the expected results have them run in the order
  // they were scheduled.
  system.scheduler.ScheduleAfter(Ms(5), record(1));
  // ScheduleAfter returns an id that Cancel uses to withdraw the callback.
  const uint64_t cancelled = system.scheduler.ScheduleAfter(Ms(7), record(2));
  system.scheduler.ScheduleAfter(Ms(5), record(3));
  EXPECT_TRUE(system.scheduler.Cancel(cancelled));
  // Virtual time passes 5 ms and 7 ms during the sleep, and the callbacks still pending fire at
  // their own times.
  system.scheduler.Sleep(Ms(100));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Ms(5)));
  EXPECT_EQ(fired[1], std::make_pair(3, Ms(5)));
  // Cancel returns false for an id that was already cancelled.
  EXPECT_FALSE(system.scheduler.Cancel(cancelled));
}

TEST(Scheduler, SettleReturnsWhenOthersWaitWithoutMovingTime) {
  System system;
  std::atomic<int> steps{0};
  bool go = false;
  auto worker = system.scheduler.StartThread("worker", [&] {
    for (int i = 0; i < 100; ++i) steps++;
    system.scheduler.Wait([&] { return go; }, std::nullopt, "go");
  });
  // Settle returns once the worker blocks in a wait with no deadline, so time has nothing to
  // advance to and stays at 0.
  system.scheduler.Settle();
  EXPECT_EQ(steps.load(), 100);
  EXPECT_EQ(system.scheduler.Now(), 0);
  {
    // go is set under the scheduler lock before the waiters are woken, as the worker's predicate
    // is checked under that lock.
    auto lock = system.scheduler.Locked();
    go = true;
    system.scheduler.WakeWaitersLocked();
  }
  system.scheduler.Join(worker);
}

TEST(SchedulerDeathTest, DeadlockIsReportedNotHung) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The only thread waits with no deadline on a predicate that nothing will set, so instead of
  // hanging, the scheduler aborts with a message naming the wait.
  EXPECT_DEATH(
      {
        System system;
        system.scheduler.Wait([] { return false; }, std::nullopt, "something nobody sets");
      },
      "deadlock.*something nobody sets");
}

}  // namespace
}  // namespace kxsim
