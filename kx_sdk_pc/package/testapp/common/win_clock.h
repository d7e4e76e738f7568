// The Windows clock readings that the request channel uses on both sides.
#pragma once

#include <windows.h>

#include <cstdint>

namespace kx {

// UTC time in milliseconds since 1601-01-01.
inline uint64_t UtcMsSince1601() {
  FILETIME utc;
  GetSystemTimeAsFileTime(&utc);
  return ((uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime) / 10000;  // from 100 ns units
}

// UTC time of day in milliseconds.
inline uint64_t UtcMsOfDayNow() { return UtcMsSince1601() % 86400000; }

inline uint64_t PerformanceCounterNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

}  // namespace kx
