// Calendar of the maintenance window. Expected values come from
// make_vectors.py (Python's own calendar) and from hand counts.
#include <gtest/gtest.h>

#include "installer/window_calendar.h"

namespace {

TEST(WindowCalendar, ValidatesStartTimes) {
  struct Case {
    kx_sdk_installer_time Time;
    bool Valid;
  };
  // Each bound is paired with the first value past it. Leap rules are covered by 2024, 2023, 2000
  // (divisible by 400) and 2100 (divisible by 100 only). Also covered: years 1980 and 2500, months
  // 0 and 13, day 0 and days past the month's length, hour 24, minute 60, second 60 and
  // millisecond 1000.
  const Case cases[] = {
      {{2024, 2, 29, 0, 0, 0, 0}, true},      {{2023, 2, 29, 0, 0, 0, 0}, false},
      {{2000, 2, 29, 0, 0, 0, 0}, true},      {{2100, 2, 29, 0, 0, 0, 0}, false},
      {{2100, 2, 28, 0, 0, 0, 0}, true},      {{1980, 1, 1, 0, 0, 0, 0}, true},
      {{1979, 12, 31, 23, 59, 59, 999}, false}, {{2500, 12, 31, 23, 59, 59, 999}, true},
      {{2501, 1, 1, 0, 0, 0, 0}, false},      {{2024, 0, 1, 0, 0, 0, 0}, false},
      {{2024, 13, 1, 0, 0, 0, 0}, false},     {{2024, 4, 31, 0, 0, 0, 0}, false},
      {{2024, 4, 30, 0, 0, 0, 0}, true},      {{2024, 12, 0, 0, 0, 0, 0}, false},
      {{2024, 12, 32, 0, 0, 0, 0}, false},    {{2024, 12, 31, 24, 0, 0, 0}, false},
      {{2024, 12, 31, 0, 60, 0, 0}, false},   {{2024, 12, 31, 0, 0, 60, 0}, false},
      {{2024, 12, 31, 0, 0, 0, 1000}, false},
  };
  for (const Case& c : cases) {
    // The full time is printed, so a failing case can be identified.
    EXPECT_EQ(IsValidWindowTime(c.Time), c.Valid)
        << c.Time.year << "-" << c.Time.month << "-" << c.Time.day << " " << c.Time.hour << ":" << c.Time.minute
        << ":" << c.Time.second << "." << c.Time.millisecond;
  }
}

TEST(WindowCalendar, SameTimeComparesEveryField) {
  const kx_sdk_installer_time t{2024, 6, 5, 12, 34, 56, 789};
  EXPECT_TRUE(SameWindowTime(t, t));
  // The fields array is rebuilt each pass and points into that pass's fresh copy, so exactly one
  // field differs from t.
  for (int field = 0; field < 7; ++field) {
    kx_sdk_installer_time other = t;
    std::uint16_t* fields[] = {&other.year,   &other.month,  &other.day,        &other.hour,
                               &other.minute, &other.second, &other.millisecond};
    // Each field in turn is raised by one. Comparing in both orders shows that no field is skipped
    // and that the comparison is symmetric.
    ++*fields[field];
    EXPECT_FALSE(SameWindowTime(t, other)) << field;
    EXPECT_FALSE(SameWindowTime(other, t)) << field;
  }
}

TEST(WindowCalendar, CountsGregorianDays) {
  // Day numbers count 1970-01-01 as 0 and go negative before it, so subtracting two of them gives
  // the days between the dates.
  EXPECT_EQ(GregorianDayNumber(1970, 1, 1), 0);
  EXPECT_EQ(GregorianDayNumber(1969, 12, 31), -1);
  // 2000 is a leap year, so 28 February to 1 March is two days. In 2100 it is one day.
  EXPECT_EQ(GregorianDayNumber(2000, 3, 1) - GregorianDayNumber(2000, 2, 28), 2);
  EXPECT_EQ(GregorianDayNumber(2100, 3, 1) - GregorianDayNumber(2100, 2, 28), 1);
  EXPECT_EQ(GregorianDayNumber(2024, 1, 1) - GregorianDayNumber(2023, 12, 31), 1);
  // 400 Gregorian years are 146097 days.
  EXPECT_EQ(GregorianDayNumber(2400, 6, 5) - GregorianDayNumber(2000, 6, 5), 146097);
}

TEST(WindowCalendar, SecondsUntilStartMatchVectors) {
  struct Case {
    kx_sdk_installer_time Start;
    kx_sdk_installer_time Now;
    std::int64_t Seconds;
  };
  // The result is positive when the start lies after now and negative when it lies before. The
  // 1980 to 2500 span is 16441228799 seconds, which needs the 64-bit return type.
  const Case cases[] = {
      {{2023, 12, 31, 23, 30, 0, 0}, {2024, 1, 1, 0, 15, 0, 0}, -2700},
      {{2024, 3, 1, 0, 0, 0, 0}, {2024, 2, 28, 0, 0, 0, 0}, 172800},
      {{2100, 3, 1, 0, 0, 0, 0}, {2100, 2, 28, 0, 0, 0, 0}, 86400},
      {{2000, 3, 1, 0, 0, 0, 0}, {2000, 2, 28, 0, 0, 0, 0}, 172800},
      {{2500, 12, 31, 23, 59, 59, 0}, {1980, 1, 1, 0, 0, 0, 0}, 16441228799},
      {{1980, 1, 1, 0, 0, 0, 0}, {2500, 12, 31, 23, 59, 59, 0}, -16441228799},
      {{2021, 6, 5, 12, 34, 56, 789}, {2019, 11, 17, 3, 4, 5, 6}, 48936651},
  };
  for (const Case& c : cases) EXPECT_EQ(SecondsUntilStart(c.Start, c.Now), c.Seconds) << c.Seconds;
}

TEST(WindowCalendar, LocatesNowRelativeToTheWindow) {
  struct Case {
    const char* Name;
    kx_sdk_installer_time Start;
    std::uint32_t Duration;
    kx_sdk_installer_time Now;
    std::uint32_t Code;
    std::uint32_t Seconds;
  };
  const kx_sdk_installer_time noon{2022, 8, 15, 12, 0, 0, 500};
  // Seconds count until the start when planned, since the start when in progress, and since the
  // end once ended. At noon, 499 ms still counts as planned with 0 seconds and 500 ms counts as
  // started. Start plus 600 counts as already ended. Counts past 32 bits stop at 0xFFFFFFFF:
  // 2116-02-07 06:28:15 lies exactly 0xFFFFFFFF seconds after 1980-01-01.
  const Case cases[] = {
      {"across the new year", {2023, 12, 31, 23, 30, 0, 0}, 3600, {2024, 1, 1, 0, 15, 0, 0}, 4, 2700},
      {"planned in an hour", noon, 600, {2022, 8, 15, 11, 0, 0, 900}, 7, 3600},
      {"same second, earlier millisecond", noon, 600, {2022, 8, 15, 12, 0, 0, 499}, 7, 0},
      {"starts now", noon, 600, {2022, 8, 15, 12, 0, 0, 500}, 4, 0},
      {"same second, later millisecond", noon, 600, {2022, 8, 15, 12, 0, 0, 999}, 4, 0},
      {"last second", noon, 600, {2022, 8, 15, 12, 9, 59, 0}, 4, 599},
      {"just ended", noon, 600, {2022, 8, 15, 12, 10, 0, 0}, 5, 0},
      {"ended an hour ago", noon, 600, {2022, 8, 15, 13, 10, 0, 0}, 5, 3600},
      {"over 32 bits ahead", {2500, 12, 31, 23, 59, 59, 0}, 1, {1980, 1, 1, 0, 0, 0, 0}, 7, 0xFFFFFFFF},
      {"over 32 bits ago", {1980, 1, 1, 0, 0, 0, 0}, 43199, {2500, 12, 31, 23, 59, 59, 0}, 5, 0xFFFFFFFF},
      {"just within 32 bits", {2116, 2, 7, 6, 28, 15, 0}, 1, {1980, 1, 1, 0, 0, 0, 0}, 7, 0xFFFFFFFF},
      {"one above 32 bits", {2116, 2, 7, 6, 28, 16, 0}, 1, {1980, 1, 1, 0, 0, 0, 0}, 7, 0xFFFFFFFF},
      {"one below 32 bits", {2116, 2, 7, 6, 28, 14, 0}, 1, {1980, 1, 1, 0, 0, 0, 0}, 7, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    // Only the code and the seconds are compared here.
    const WindowPosition position = LocateWindow(c.Start, c.Duration, c.Now);
    EXPECT_EQ(position.Code, c.Code) << c.Name;
    EXPECT_EQ(position.Seconds, c.Seconds) << c.Name;
  }
}

}  // namespace
