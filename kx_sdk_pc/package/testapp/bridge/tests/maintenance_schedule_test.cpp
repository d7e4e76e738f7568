/*
 * Tests the pure functions that turn a maintenance-window reading into a recheck delay in
 * milliseconds and into an action for the worker. The reading comes from the Window helper, and
 * its status, mode, duration, start and seconds decide both answers. Timer helpers count delays
 * down, pick the sooner one and cap them, with kTimerOff meaning no timer. ChooseWindowAction also
 * updates the last start it has seen through its pointer, so the order of calls on one `last`
 * matters in the guard tests.
 */
#include "bridge/maintenance_schedule.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

// Fields are year, month, day, hour, minute, second, millisecond; the StartsLater cases compare
// them in that order.
constexpr kx_sdk_installer_time kNoon{2024, 6, 5, 12, 0, 0, 0};

// Argument order differs from the record's: the start comes before the seconds in WindowReading,
// and the start defaults to kNoon so most cases vary only the numbers.
WindowReading Window(uint32_t status, uint32_t mode, uint32_t duration, uint32_t seconds,
                     kx_sdk_installer_time start = kNoon) {
  return WindowReading{status, mode, duration, start, seconds};
}

// Status 4 gives (duration − seconds + 1) s, e.g. 600 − 100 + 1 = 501 s → 501000; past the end it
// is off. Status 7 gives seconds × 1000 + 100 ms, e.g. 30 → 30100, capped at kLongestTimerMs. The
// remaining statuses listed give kTimerOff.
TEST(MaintenanceSchedule, RecheckDelays) {
  struct Case {
    WindowReading Window;
    uint32_t Expected;
  };
  const Case cases[] = {
      {Window(4, 2, 600, 100), 501000},        // just after the end
      {Window(4, 2, 600, 0), 601000},          // a window that starts now still gets its recheck
      {Window(4, 2, 600, 600), 1000},
      {Window(4, 2, 600, 601), kTimerOff},     // past the end: the query says 5 next time
      {Window(4, 2, 43199, 0), 43200000},
      {Window(7, 2, 600, 30), 30100},          // 100 ms after the start of a planned window
      {Window(7, 2, 600, 0), 100},
      {Window(7, 2, 600, 86400), kLongestTimerMs},  // more than a day away: look again after one
      {Window(7, 2, 600, 0xFFFFFFFFu), kLongestTimerMs},  // no 32-bit wrap
      {Window(5, 2, 600, 10), kTimerOff},
      {Window(6, 0, 0, 0), kTimerOff},
      {Window(8, 0, 0, 0), kTimerOff},
      {Window(3, 0, 0, 0), kTimerOff},
  };
  for (const Case& c : cases) {
    // Printing status and seconds identifies the failing row, since several rows share both the
    // status and the mode.
    EXPECT_EQ(RecheckDelayMs(c.Window), c.Expected) << c.Window.Status << "/" << c.Window.Seconds;
  }
}

// TimerAfterWait subtracts the time waited but floors at 0, and leaves kTimerOff untouched.
// NextWaitMs returns the smaller of two timers, with kTimerOff losing to any real value.
// ClampTimer caps a 64-bit delay at kLongestTimerMs.
TEST(MaintenanceSchedule, TimersCountDownToZeroAndTheSoonerDecides) {
  EXPECT_EQ(TimerAfterWait(1000, 400), 600u);
  EXPECT_EQ(TimerAfterWait(1000, 1000), 0u);
  EXPECT_EQ(TimerAfterWait(1000, 5000), 0u);
  EXPECT_EQ(TimerAfterWait(0, 0), 0u);
  EXPECT_EQ(TimerAfterWait(kTimerOff, 5000), kTimerOff);
  EXPECT_EQ(NextWaitMs(kTimerOff, kTimerOff), kTimerOff);
  EXPECT_EQ(NextWaitMs(kTimerOff, 30), 30u);
  EXPECT_EQ(NextWaitMs(500, 0), 0u);
  EXPECT_EQ(ClampTimer(0x1'0000'0000ull), kLongestTimerMs);
  EXPECT_EQ(ClampTimer(kLongestTimerMs), kLongestTimerMs);
  EXPECT_EQ(ClampTimer(500), 500u);
}

// A worker told of no change reads the window every few seconds at the
// latest, whatever its own rechecks say.
TEST(MaintenanceSchedule, WithoutNotificationsTheWindowIsReadEveryFewSeconds) {
  // Each pair is {own recheck, expected}: the result is the smaller of the two, with kTimerOff
  // counted as longer than kUnwatchedRecheckMs.
  const uint32_t cases[][2] = {
      {kTimerOff, kUnwatchedRecheckMs},  // no window: read it anyway
      {kLongestTimerMs, kUnwatchedRecheckMs},
      {kUnwatchedRecheckMs + 1, kUnwatchedRecheckMs},
      {kUnwatchedRecheckMs, kUnwatchedRecheckMs},
      {100, 100},  // a planned window's start comes sooner
      {0, 0},
  };
  // Streaming c[0] names the input delay when a row fails.
  for (const auto& c : cases) EXPECT_EQ(RecheckWhileUnwatched(c[0]), c[1]) << c[0];
}

// StartsLater is strict: the first differing field decides, so a single millisecond later is
// later. A new year beats 23:59:59.999 of the day before, and equal starts are not later.
TEST(MaintenanceSchedule, StartsCompareFieldByField) {
  const kx_sdk_installer_time later[] = {{2025, 1, 1, 0, 0, 0, 0},   {2024, 7, 1, 0, 0, 0, 0},
                                         {2024, 6, 6, 0, 0, 0, 0},   {2024, 6, 5, 13, 0, 0, 0},
                                         {2024, 6, 5, 12, 1, 0, 0},  {2024, 6, 5, 12, 0, 1, 0},
                                         {2024, 6, 5, 12, 0, 0, 1}};
  for (const kx_sdk_installer_time& t : later) {
    EXPECT_TRUE(StartsLater(t, kNoon));
    EXPECT_FALSE(StartsLater(kNoon, t));
  }
  EXPECT_FALSE(StartsLater(kNoon, kNoon));
  EXPECT_TRUE(StartsLater({2024, 1, 1, 0, 0, 0, 0}, {2023, 12, 31, 23, 59, 59, 999}));
}

// SameWindow compares status, mode, duration and start; only the seconds count, which changes with
// every reading, is ignored.
TEST(MaintenanceSchedule, SameWindowIgnoresOnlyTheSeconds) {
  const WindowReading w = Window(4, 2, 600, 10);
  EXPECT_TRUE(SameWindow(w, Window(4, 2, 600, 11)));
  EXPECT_FALSE(SameWindow(w, Window(5, 2, 600, 10)));
  EXPECT_FALSE(SameWindow(w, Window(4, 4, 600, 10)));
  EXPECT_FALSE(SameWindow(w, Window(4, 2, 601, 10))) << "a longer window";
  EXPECT_FALSE(SameWindow(w, Window(4, 2, 600, 10, {2024, 6, 5, 12, 0, 0, 1}))) << "a window begun again";
}

// Status 4 with mode 1, 2 or 15 defers the start, while modes 4 and 8 do not; planned (7) or ended
// (5) windows never defer.
TEST(MaintenanceSchedule, DeferredStarts) {
  EXPECT_TRUE(DefersStart(Window(4, 1, 600, 0)));
  EXPECT_TRUE(DefersStart(Window(4, 2, 600, 0)));
  EXPECT_TRUE(DefersStart(Window(4, 15, 600, 0)));
  EXPECT_FALSE(DefersStart(Window(4, 4, 600, 0)));
  EXPECT_FALSE(DefersStart(Window(4, 8, 600, 0)));
  EXPECT_FALSE(DefersStart(Window(7, 2, 600, 5)));
  EXPECT_FALSE(DefersStart(Window(5, 2, 600, 5)));
}

// First argument true means a library is present; second means a swap is already scheduled.
// Without a library, an in-progress window (4) with mode 8 or 0 does nothing and leaves `last` at
// its zero value.
TEST(MaintenanceSchedule, WithoutALibraryLoadUnlessAWindowIsInProgress) {
  kx_sdk_installer_time last{};
  EXPECT_EQ(ChooseWindowAction(false, false, Window(4, 8, 600, 5), &last), WindowAction::kNothing);
  EXPECT_EQ(ChooseWindowAction(false, false, Window(4, 0, 600, 5), &last), WindowAction::kNothing);
  EXPECT_FALSE(StartsLater(last, {})) << "nothing seen";

  // A planned window has not been seen: a reload at its start still happens.
  EXPECT_EQ(ChooseWindowAction(false, false, Window(7, 4, 600, 5), &last), WindowAction::kLoad);
  EXPECT_FALSE(StartsLater(last, {}));
  EXPECT_EQ(ChooseWindowAction(true, false, Window(4, 4, 600, 0), &last), WindowAction::kScheduleReload);

  // A window over: its start is the last seen.
  last = {};
  // An ended window (5) loads and records its start, so `last` becomes kNoon. Statuses 6 and 8
  // also load, even with a zero start.
  EXPECT_EQ(ChooseWindowAction(false, false, Window(5, 4, 600, 5), &last), WindowAction::kLoad);
  EXPECT_FALSE(StartsLater(kNoon, last));
  EXPECT_EQ(ChooseWindowAction(false, false, Window(6, 0, 0, 0, {}), &last), WindowAction::kLoad);
  EXPECT_EQ(ChooseWindowAction(false, false, Window(8, 0, 0, 0, {}), &last), WindowAction::kLoad)
      << "a damaged record is no window";
}

// With a library and status 4, mode bit 2 wins over everything, bit 8 over bit 4, and bit 4 alone
// gives a reload. So 4|8 stages, 2|4 unloads, and 0 or 1 does nothing.
TEST(MaintenanceSchedule, SwapKindsByMode) {
  struct Case {
    uint32_t Mode;
    WindowAction Expected;
  };
  const Case cases[] = {
      {0, WindowAction::kNothing},          {1, WindowAction::kNothing},
      {2, WindowAction::kScheduleUnload},   {4, WindowAction::kScheduleReload},
      {8, WindowAction::kStage},            {2 | 8, WindowAction::kScheduleUnload},
      {4 | 8, WindowAction::kStage},        {2 | 4, WindowAction::kScheduleUnload},
      {15, WindowAction::kScheduleUnload},  {1 | 4, WindowAction::kScheduleReload},
  };
  for (const Case& c : cases) {
    // A fresh `last` per mode, so the once-per-window guard cannot hide the first answer.
    kx_sdk_installer_time last{};
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, c.Mode, 600, 1), &last), c.Expected) << c.Mode;
    // Already-scheduled is checked before the mode, for every mode.
    EXPECT_EQ(ChooseWindowAction(true, true, Window(4, c.Mode, 600, 1), &last), WindowAction::kNothing)
        << "a swap already scheduled is not scheduled again";
  }
  kx_sdk_installer_time last{};
  // With a library, only status 4 acts; every other status listed does nothing even with all mode
  // bits set.
  for (uint32_t status : {5u, 6u, 7u, 8u, 9u, 3u, 1u}) {
    EXPECT_EQ(ChooseWindowAction(true, false, Window(status, 15, 600, 1), &last), WindowAction::kNothing) << status;
  }
}

// A reload or staged swap happens once per start. The same start again gives nothing, even with a
// longer duration; a start 1 ms later acts again, and an earlier start than the last seen does
// nothing.
TEST(MaintenanceSchedule, ReloadAndStagedSwapOncePerWindow) {
  for (uint32_t mode : {4u, 8u}) {
    SCOPED_TRACE(mode);
    kx_sdk_installer_time last{};
    const WindowAction act = mode == 4 ? WindowAction::kScheduleReload : WindowAction::kStage;
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, mode, 600, 1), &last), act);
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, mode, 600, 2), &last), WindowAction::kNothing)
        << "the same window again";
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, mode, 900, 2), &last), WindowAction::kNothing)
        << "a second window with the same start";
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, mode, 600, 0, {2024, 6, 5, 12, 0, 0, 1}), &last), act);
    EXPECT_EQ(ChooseWindowAction(true, false, Window(4, mode, 600, 0, {2024, 6, 5, 11, 0, 0, 0}), &last),
              WindowAction::kNothing)
        << "an earlier start";
  }
  // An unload window has no such guard: after the unload there is no library.
  kx_sdk_installer_time last = kNoon;
  EXPECT_EQ(ChooseWindowAction(true, false, Window(4, 2, 600, 0), &last), WindowAction::kScheduleUnload);
}

}  // namespace
}  // namespace kx
