// System times broken into calendar fields.
#include "platform/time_fields.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeFields, CalendarFieldsOfSystemTimes) {
  struct Case {
    LONGLONG time;
    // The trailing comment gives the field order used by the braced cases below.
    TIME_FIELDS fields;  // year, month, day, hour, minute, second, ms, weekday
  };
  // Times count 100 ns units from 1601-01-01, and Weekday counts Sunday as 0; the cases include a
  // leap day and 1 March of a century leap year.
  const Case cases[] = {
      {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
      {125963424000000000LL, {2000, 3, 1, 0, 0, 0, 0, 3}},
      {133536836967890000LL, {2024, 2, 29, 12, 34, 56, 789, 4}},
      {134116991999990000LL, {2025, 12, 31, 23, 59, 59, 999, 3}},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the case's time value.
    SCOPED_TRACE(c.time);
    LARGE_INTEGER system, local;
    system.QuadPart = c.time;
    // The expected fields are those of the given time itself, so the cases expect local time to
    // equal system time here.
    ExSystemTimeToLocalTime(&system, &local);
    TIME_FIELDS f{};
    RtlTimeToTimeFields(&local, &f);
    EXPECT_EQ(f.Year, c.fields.Year);
    EXPECT_EQ(f.Month, c.fields.Month);
    EXPECT_EQ(f.Day, c.fields.Day);
    EXPECT_EQ(f.Hour, c.fields.Hour);
    EXPECT_EQ(f.Minute, c.fields.Minute);
    EXPECT_EQ(f.Second, c.fields.Second);
    EXPECT_EQ(f.Milliseconds, c.fields.Milliseconds);
    EXPECT_EQ(f.Weekday, c.fields.Weekday);
  }
}

}  // namespace
