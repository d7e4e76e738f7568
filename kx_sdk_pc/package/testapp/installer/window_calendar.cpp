/*
 * Calendar arithmetic for the maintenance window, with no system calls. IsValidWindowTime checks
 * start times, GregorianDayNumber turns dates into day counts, and SecondsUntilStart subtracts
 * them at second precision. LocateWindow uses that difference and the duration to place now as
 * planned, in progress or timed out.
 */
#include "installer/window_calendar.h"

#include <algorithm>

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool SameWindowTime(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.millisecond == b.millisecond;
}

bool IsValidWindowTime(const kx_sdk_installer_time& time) {
  return time.year >= 1980 && time.year <= 2500 && time.month >= 1 && time.month <= 12 &&
         time.day >= 1 && time.day <= DaysInMonth(time.year, time.month) && time.hour <= 23 &&
         time.minute <= 59 && time.second <= 59 && time.millisecond <= 999;
}

std::int64_t GregorianDayNumber(int year, int month, int day) {
  // Count from 1 March so that the leap day is the last day of the counted
  // year; eras of 400 years repeat exactly (146097 days).
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Floor division, so years before 0 fall into the earlier era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  // Months count from March as 0 (January is 10, February 11), and (153*m+2)/5 gives each month's
  // first day in that year.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Worked example for 1970-01-01: y=1969, era=4, yearOfEra=369, dayOfYear=306, dayOfEra=135080,
  // and 584388+135080-719468 gives 0.
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t SecondsUntilStart(const kx_sdk_installer_time& start, const kx_sdk_installer_time& now) {
  const std::int64_t days =
      GregorianDayNumber(start.year, start.month, start.day) - GregorianDayNumber(now.year, now.month, now.day);
  const std::int64_t hours = days * 24 + start.hour - now.hour;
  const std::int64_t minutes = hours * 60 + start.minute - now.minute;
  return minutes * 60 + start.second - now.second;
}

namespace {

std::uint32_t ClampToU32(std::int64_t seconds) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 0, 0xFFFFFFFF));
}

}  // namespace

WindowPosition LocateWindow(const kx_sdk_installer_time& start, std::uint32_t duration,
                            const kx_sdk_installer_time& now) {
  const std::int64_t untilStart = SecondsUntilStart(start, now);
  // For start 10:00:00.500 and now 10:00:00.200, untilStart is 0 and 200<500, so the result is
  // planned with 0 seconds.
  if (untilStart > 0 || (untilStart == 0 && now.millisecond < start.millisecond)) {
    return {KX_SDK_INSTALLER_PLANNED, ClampToU32(untilStart)};
  }
  const std::int64_t elapsed = -untilStart;
  // Reaching the end exactly counts as time out. For duration 3600 and elapsed 3700, the result is
  // TIME_OUT with 100.
  if (elapsed >= duration) return {KX_SDK_INSTALLER_TIME_OUT, ClampToU32(elapsed - duration)};
  return {KX_SDK_INSTALLER_IN_PROGRESS, ClampToU32(elapsed)};
}
