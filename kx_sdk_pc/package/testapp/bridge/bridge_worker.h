// The bridge's worker thread: it loads the SDK library, follows the
// maintenance window through the installer interface of this program, and
// swaps the library when a window asks for it. Started by kx_api_init and
// stopped by kx_api_exit (bridge_lifecycle.cpp) through the events of
// g_bridge.
#pragma once

#include <windows.h>

namespace kx {

DWORD WINAPI BridgeWorkerMain(void* unused);

}  // namespace kx
