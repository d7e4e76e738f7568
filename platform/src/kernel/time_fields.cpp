/*
 * Splits a 100-ns system time counted from 1601 into calendar fields; local time is taken to equal
 * system time. The time is cut into whole days and milliseconds of the day. The milliseconds
 * become hour, minute, second and millisecond. The day count, moved to a 1970 origin, becomes a
 * Gregorian date.
 */
#include "platform/time_fields.h"

namespace {

constexpr LONGLONG kTicksPerMillisecond = 10'000;
constexpr LONGLONG kMillisecondsPerDay = 86'400'000;
constexpr LONGLONG kDaysFrom1601To1970 = 134'774;

}  // namespace

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime) {
  localTime->QuadPart = systemTime->QuadPart;  // the simulated machine lives in UTC
}

void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields) {
  const LONGLONG milliseconds = time->QuadPart / kTicksPerMillisecond;
  const LONGLONG days = milliseconds / kMillisecondsPerDay;
  LONGLONG inDay = milliseconds % kMillisecondsPerDay;
  // Weekday 0 is Sunday: day 0 gives 1 (Monday) and day 6 gives 0.
  timeFields->Weekday = static_cast<SHORT>((days + 1) % 7);  // 1601-01-01 was a Monday
  timeFields->Hour = static_cast<SHORT>(inDay / 3'600'000);
  inDay %= 3'600'000;
  timeFields->Minute = static_cast<SHORT>(inDay / 60'000);
  inDay %= 60'000;
  timeFields->Second = static_cast<SHORT>(inDay / 1000);
  timeFields->Milliseconds = static_cast<SHORT>(inDay % 1000);

  // Civil date from a day count (proleptic Gregorian calendar, days since 1970).
  const LONGLONG z = days - kDaysFrom1601To1970 + 719'468;
  const LONGLONG era = (z >= 0 ? z : z - 146'096) / 146'097;
  const LONGLONG dayOfEra = z - era * 146'097;
  // Eras are 400-year cycles of 146097 days; removing the leap days lets a division by 365 give
  // the year within the era.
  const LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const LONGLONG monthIndex = (5 * dayOfYear + 2) / 153;
  // Years and month indices start in March, so index 10 is January: dayOfYear 306 gives index 10
  // and day 1.
  const LONGLONG month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  timeFields->Day = static_cast<SHORT>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  timeFields->Month = static_cast<SHORT>(month);
  // January and February belong to the following civil year.
  timeFields->Year = static_cast<SHORT>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}
