// The Windows clock readings that the request channel uses on both sides.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kx {

// UTC time of day in milliseconds.
inline uint64_t UtcMsOfDayNow() {
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  const uint64_t since_1601 = (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;  // 100 ns units
  return since_1601 / 10000 % 86400000;
}

inline uint64_t PerformanceCounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

}  // namespace kx
