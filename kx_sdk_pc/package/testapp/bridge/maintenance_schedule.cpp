/*
 * Pure decision helpers for the bridge worker. They turn a window reading into recheck timers, age
 * timers across a wait, and compare window starts field by field. They also pick what happens to
 * the library on each turn. ChooseWindowAction reads and updates the caller's last-seen start, so
 * the worker must keep that value between turns for a reload or staged swap to happen once per
 * window.
 */
#include "bridge/maintenance_schedule.h"

namespace kx {
namespace {

bool InProgress(const WindowReading& w) { return w.Status == KX_SDK_INSTALLER_IN_PROGRESS; }

}  // namespace

uint32_t ClampTimer(uint64_t ms) { return ms > kLongestTimerMs ? kLongestTimerMs : static_cast<uint32_t>(ms); }

uint32_t RecheckDelayMs(const WindowReading& window) {
  if (InProgress(window) && window.Seconds <= window.Duration) {
    // Wakes one second past the end. For example, Duration 600 and Seconds 598 give (600 - 598 +
    // 1) * 1000 = 3000 ms. The 64-bit arithmetic keeps the product from wrapping before the clamp,
    // and a reading past the end falls through.
    return ClampTimer((uint64_t{window.Duration} - window.Seconds + 1) * 1000);
  }
  // A planned window reports the seconds until its start, so 10 s gives 10100 ms, just after it
  // begins.
  if (window.Status == KX_SDK_INSTALLER_PLANNED) return ClampTimer(uint64_t{window.Seconds} * 1000 + 100);
  return kTimerOff;
}

uint32_t RecheckWhileUnwatched(uint32_t recheckTimer) {
  return recheckTimer < kUnwatchedRecheckMs ? recheckTimer : kUnwatchedRecheckMs;
}

uint32_t TimerAfterWait(uint32_t timer, uint32_t elapsed) {
  if (timer == kTimerOff) return kTimerOff;
  // An elapsed time at or beyond the timer gives 0, so the next wait fires at once instead of
  // wrapping below zero.
  return elapsed >= timer ? 0 : timer - elapsed;
}

uint32_t NextWaitMs(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool StartsLater(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b) {
  const uint16_t left[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
  const uint16_t right[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
  for (int i = 0; i < 7; ++i) {
    // The first field that differs decides, so year outranks month and so on down; equal times are
    // not later.
    if (left[i] != right[i]) return left[i] > right[i];
  }
  return false;
}

bool SameWindow(const WindowReading& a, const WindowReading& b) {
  return a.Status == b.Status && a.Mode == b.Mode && a.Duration == b.Duration && !StartsLater(a.Start, b.Start) &&
         !StartsLater(b.Start, a.Start);
}

bool DefersStart(const WindowReading& window) { return InProgress(window) && (window.Mode & kModeDeferStart) != 0; }

bool WindowHasStarted(const WindowReading& window) {
  return window.Status == KX_SDK_INSTALLER_IN_PROGRESS || window.Status == KX_SDK_INSTALLER_TIME_OUT;
}

WindowAction ChooseWindowAction(bool libraryActive, bool swapPending, const WindowReading& window,
                                kx_sdk_installer_time* lastStart) {
  // Without an active library the worker loads unless a window is in progress. The start of a
  // window that has begun or ended is marked seen, so its reload or staged swap is not repeated
  // after this load.
  if (!libraryActive) {
    if (InProgress(window)) return WindowAction::kNothing;
    if (WindowHasStarted(window)) *lastStart = window.Start;
    return WindowAction::kLoad;
  }
  if (!InProgress(window) || swapPending) return WindowAction::kNothing;
  // Unload applies on every in-progress turn and is checked first. Reload and staged swap need a
  // start newer than the last one seen, and staged swap wins when both bits are set.
  if ((window.Mode & kModeUnload) != 0) return WindowAction::kScheduleUnload;
  if (!StartsLater(window.Start, *lastStart)) return WindowAction::kNothing;
  if ((window.Mode & kModeStagedSwap) != 0) {
    *lastStart = window.Start;
    return WindowAction::kStage;
  }
  if ((window.Mode & kModeReload) != 0) {
    *lastStart = window.Start;
    return WindowAction::kScheduleReload;
  }
  return WindowAction::kNothing;
}

}  // namespace kx
