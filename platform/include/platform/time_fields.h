// Calendar time of the kernel: a system time (100-ns units since
// 1601-01-01 UTC) broken into its fields, and the machine's local time.
// The simulated machine keeps its clock in UTC: local time equals system time.
#pragma once

#include "platform/nt_types.h"

struct TIME_FIELDS {
  SHORT Year;          // 1601...
  SHORT Month;         // 1..12
  SHORT Day;           // 1..31
  SHORT Hour;          // 0..23
  SHORT Minute;        // 0..59
  SHORT Second;        // 0..59
  SHORT Milliseconds;  // 0..999
  SHORT Weekday;       // 0 = Sunday
};
using PTIME_FIELDS = TIME_FIELDS*;

void ExSystemTimeToLocalTime(PLARGE_INTEGER systemTime, PLARGE_INTEGER localTime);
void RtlTimeToTimeFields(PLARGE_INTEGER time, PTIME_FIELDS timeFields);
