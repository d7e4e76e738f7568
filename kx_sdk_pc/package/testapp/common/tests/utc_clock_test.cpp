#include "common/utc_clock.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// The system clock as the test sets it, counting its readings.
uint64_t g_system_utc_ms = 0;
int g_readings = 0;
uint64_t ReadSystem() {
  ++g_readings;
  return g_system_utc_ms;
}

constexpr uint64_t kDay = 86400000;

TEST(UtcClock, FollowsTheCounterAndRereadsTheSystemClockOnceASecond) {
  UtcClock clock;
  g_readings = 0;
  g_system_utc_ms = 5 * kDay + 3600000;  // 01:00:00.000
  EXPECT_EQ(UtcMsOfDay(clock, 10000, ReadSystem), 3600000u);
  EXPECT_EQ(UtcMsOfDay(clock, 10250, ReadSystem), 3600250u) << "from the counter";
  EXPECT_EQ(UtcMsOfDay(clock, 10999, ReadSystem), 3600999u);
  EXPECT_EQ(g_readings, 1);

  // The system clock was set back an hour: seen at the next reading, within
  // a second of counter time.
  g_system_utc_ms = 5 * kDay + 1000;
  EXPECT_EQ(UtcMsOfDay(clock, 11000, ReadSystem), 1000u);
  EXPECT_EQ(UtcMsOfDay(clock, 11500, ReadSystem), 1500u);
  EXPECT_EQ(g_readings, 2);

  // An older counter reading (another thread's) reads the system clock too.
  EXPECT_EQ(UtcMsOfDay(clock, 10900, ReadSystem), 1000u);
  EXPECT_EQ(g_readings, 3);
}

TEST(UtcClock, WrapsAtMidnight) {
  UtcClock clock;
  g_system_utc_ms = 9 * kDay - 200;  // 23:59:59.800
  EXPECT_EQ(UtcMsOfDay(clock, 50, ReadSystem), kDay - 200);
  EXPECT_EQ(UtcMsOfDay(clock, 450, ReadSystem), 200u);
}

TEST(UtcClock, CounterToMsDoesNotOverflow) {
  EXPECT_EQ(CounterToMs(10000000, 10000000), 1000u);
  EXPECT_EQ(CounterToMs(25000, 10000000), 2u);
  const uint64_t huge = uint64_t{1} << 62;  // ~14600 years at 10 MHz
  EXPECT_EQ(CounterToMs(huge, 10000000), huge / 10000000 * 1000 + huge % 10000000 * 1000 / 10000000);
}

}  // namespace
}  // namespace kx
