// The bridge's worker thread: it loads the SDK library, follows the
// maintenance window through the installer interface of this program, and
// swaps the library when a window asks for it. Started by kx_api_init and
// stopped by kx_api_exit (bridge_lifecycle.cpp) through the events of
// g_bridge.
#pragma once

#include <windows.h>

#include "bridge/maintenance_schedule.h"

namespace kx {

DWORD WINAPI BridgeWorkerMain(void* unused);

// The window the worker last acted on, at the end of its start and of each
// turn: what tests and diagnostics can tell of its decisions. Status 0 until
// the worker has finished its start (its first load attempt included).
WindowReading LastDecidedWindow();

}  // namespace kx
