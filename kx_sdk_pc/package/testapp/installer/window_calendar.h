// Calendar rules of the maintenance window: which start times are valid, the
// Gregorian day count, and where "now" lies relative to a window. Plain logic,
// no operating system; all second counts are 64-bit because a start 500 years
// away is about 1.6e10 seconds.
#pragma once

#include <cstdint>

#include "installer/kx_sdk_installer.h"

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// The same time, field by field.
bool SameWindowTime(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b);

// Year 1980..2500, month 1..12, day within the month, hour 0..23, minute and
// second 0..59, millisecond 0..999.
bool IsValidWindowTime(const kx_sdk_installer_time& time);

// Days from 1 January 1970 to the given date of the proleptic Gregorian
// calendar (negative before it).
std::int64_t GregorianDayNumber(int year, int month, int day);

// Whole seconds from now until start, milliseconds not counted.
std::int64_t SecondsUntilStart(const kx_sdk_installer_time& start, const kx_sdk_installer_time& now);

struct WindowPosition {
  std::uint32_t Code;     // KX_SDK_INSTALLER_PLANNED, _IN_PROGRESS or _TIME_OUT
  std::uint32_t Seconds;  // until the start, since the start, or since the end; clamped to 32 bits
};

// Where now lies relative to a window of `duration` seconds from `start`.
// A start in the same second counts as planned while now's millisecond is
// below the start's.
WindowPosition LocateWindow(const kx_sdk_installer_time& start, std::uint32_t duration,
                            const kx_sdk_installer_time& now);
