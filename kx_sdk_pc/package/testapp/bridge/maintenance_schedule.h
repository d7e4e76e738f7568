// What the bridge's worker makes of the maintenance window: the timers it
// arms, and what it does with the library after each turn of its wait loop.
// No operating system here; the worker (bridge_worker.cpp) reads the window
// and acts.
#pragma once

#include <cstdint>

#include "installer/kx_sdk_installer.h"

namespace kx {

// A worker timer in milliseconds. kTimerOff: not armed (the wait's INFINITE).
inline constexpr uint32_t kTimerOff = 0xFFFFFFFFu;
// No timer runs longer: one that would is cut here, and when it runs out the
// worker simply reads the window again.
inline constexpr uint32_t kLongestTimerMs = 24u * 60u * 60u * 1000u;

// Mode bits of a window.
inline constexpr uint32_t kModeDeferStart = 0x1 | 0x2;  // a start during the window waits for its end
inline constexpr uint32_t kModeUnload = 0x2;            // no library until the window ends
inline constexpr uint32_t kModeReload = 0x4;            // the newest copy, loaded again once per window
inline constexpr uint32_t kModeStagedSwap = 0x8;        // a newer copy brought in beside the old one

// The window as kx_sdk_installer_query_timeout (or the change callback)
// reports it.
struct WindowReading {
  uint32_t Status;    // KX_SDK_INSTALLER_*: 4 in progress, 7 planned, others no window
  uint32_t Mode;
  uint32_t Duration;  // seconds
  kx_sdk_installer_time Start;
  uint32_t Seconds;   // since the start (4), until it (7), since the end (5)
};

// How often a worker that is told of no change (its change callback could not
// be registered) reads the window on its own: an installer waiting for the
// library to be let go waits no longer than this for such a bridge.
inline constexpr uint32_t kUnwatchedRecheckMs = 3000;

// `ms`, or kLongestTimerMs when longer.
uint32_t ClampTimer(uint64_t ms);

// When to read the window again on its own: just after the end of a window in
// progress (also one that has only just started), 100 ms after the start of a
// planned one; otherwise not.
uint32_t RecheckDelayMs(const WindowReading& window);

// The recheck timer of a worker that is told of no change: the one given, or
// kUnwatchedRecheckMs when that is sooner.
uint32_t RecheckWhileUnwatched(uint32_t recheckTimer);

// What is left of `timer` after a wait of `elapsed` ms (0 at the most);
// kTimerOff stays off.
uint32_t TimerAfterWait(uint32_t timer, uint32_t elapsed);

// The wait's time-out: the sooner of two timers.
uint32_t NextWaitMs(uint32_t a, uint32_t b);

// `a` is later than `b`: year, month, day, hour, minute, second, millisecond.
bool StartsLater(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b);

// The same window as far as the bridge is concerned: status, mode, duration
// and start (not the seconds, which move with the clock).
bool SameWindow(const WindowReading& a, const WindowReading& b);

// The window in progress asks a client that starts now to wait for its end.
bool DefersStart(const WindowReading& window);

// The window has started (in progress or over): its start counts as seen.
bool WindowHasStarted(const WindowReading& window);

// What the worker does with the library once a turn has settled the window.
enum class WindowAction {
  kNothing,
  kLoad,            // no library: bring one in
  kScheduleUnload,  // release it when the swap timer runs out (or at the client's update)
  kStage,           // bring the newest copy in beside it, then swap
  kScheduleReload,  // release it and load the newest copy again
};

// `libraryActive`: a library answered the handshake and is in the active
// slot. `swapPending`: a swap is already scheduled (it is not scheduled
// twice). A reload or staged swap happens once per window: only for a window
// that starts later than `*lastStart`, the start of the last window seen,
// which this updates (a planned window has not been seen yet).
WindowAction ChooseWindowAction(bool libraryActive, bool swapPending, const WindowReading& window,
                                kx_sdk_installer_time* lastStart);

}  // namespace kx
