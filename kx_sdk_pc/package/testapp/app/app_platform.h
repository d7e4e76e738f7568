// What the test application needs from the operating system, as a table: the
// Windows shell fills it with Win32 calls, tests with a scripted clock and
// recorders.
#pragma once

#include <cstdint>

namespace kxapp {

struct LocalTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

struct AppPlatform {
  void* Context;
  // Milliseconds of the system's tick count (wraps after 49.7 days).
  uint32_t (*NowMs)(void* context);
  LocalTime (*GetLocalTime)(void* context);
  // One line to the debugger's output.
  void (*DebugOutput)(void* context, const wchar_t* line);
  // An information box over the window; returns when it is closed.
  void (*ShowMessage)(void* context, const wchar_t* title, const wchar_t* text);
  // Stops every other thread of this process for `ms` milliseconds, then
  // lets them run again.
  void (*SuspendOtherThreads)(void* context, uint32_t ms);
};

}  // namespace kxapp
