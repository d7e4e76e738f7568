#include "bridge/maintenance_schedule.h"

namespace kx {
namespace {

bool InProgress(const WindowReading& w) { return w.status == KX_SDK_INSTALLER_IN_PROGRESS; }

}  // namespace

uint32_t ClampTimer(uint64_t ms) { return ms > kLongestTimerMs ? kLongestTimerMs : static_cast<uint32_t>(ms); }

uint32_t RecheckDelayMs(const WindowReading& window) {
  if (InProgress(window) && window.seconds <= window.duration) {
    return ClampTimer((uint64_t{window.duration} - window.seconds + 1) * 1000);
  }
  if (window.status == KX_SDK_INSTALLER_PLANNED) return ClampTimer(uint64_t{window.seconds} * 1000 + 100);
  return kTimerOff;
}

uint32_t TimerAfterWait(uint32_t timer, uint32_t elapsed) {
  if (timer == kTimerOff) return kTimerOff;
  return elapsed >= timer ? 0 : timer - elapsed;
}

uint32_t NextWaitMs(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool StartsLater(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b) {
  const uint16_t left[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond};
  const uint16_t right[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond};
  for (int i = 0; i < 7; ++i) {
    if (left[i] != right[i]) return left[i] > right[i];
  }
  return false;
}

bool SameWindow(const WindowReading& a, const WindowReading& b) {
  return a.status == b.status && a.mode == b.mode && a.duration == b.duration && !StartsLater(a.start, b.start) &&
         !StartsLater(b.start, a.start);
}

bool DefersStart(const WindowReading& window) { return InProgress(window) && (window.mode & kModeDeferStart) != 0; }

bool WindowHasStarted(const WindowReading& window) {
  return window.status == KX_SDK_INSTALLER_IN_PROGRESS || window.status == KX_SDK_INSTALLER_TIME_OUT;
}

WindowAction ChooseWindowAction(bool library_active, bool swap_pending, const WindowReading& window,
                                kx_sdk_installer_time* last_start) {
  if (!library_active) {
    if (InProgress(window)) return WindowAction::kNothing;
    if (WindowHasStarted(window)) *last_start = window.start;
    return WindowAction::kLoad;
  }
  if (!InProgress(window) || swap_pending) return WindowAction::kNothing;
  if ((window.mode & kModeUnload) != 0) return WindowAction::kScheduleUnload;
  if (!StartsLater(window.start, *last_start)) return WindowAction::kNothing;
  if ((window.mode & kModeStagedSwap) != 0) {
    *last_start = window.start;
    return WindowAction::kStage;
  }
  if ((window.mode & kModeReload) != 0) {
    *last_start = window.start;
    return WindowAction::kScheduleReload;
  }
  return WindowAction::kNothing;
}

}  // namespace kx
