// The work of kx_api_init and kx_api_exit after their argument checks, and
// the swap request that kx_api_update passes on. Windows only.
#pragma once

#include <cstdint>

namespace kx {

// kx_api_init: records the executable, prepares the usage record, makes the
// worker's objects and starts it. 0, or -3 with `*detail` naming what could
// not be made (bits 1 mutex, 2 exit, 4 done, 8 change, 16 swap event; 0: the
// thread). The library is loaded later, on the worker.
int32_t StartBridge(uint32_t flags, uint32_t* detail);

// kx_api_exit: stops the worker (-1 when it does not stop within 2500 ms;
// then nothing else changes), releases and unloads the libraries, closes the
// worker's objects. 0 when done.
int32_t StopBridge();

// kx_api_update, before it sends its request: when the worker scheduled a
// swap, set the status word to 2 and ask for the swap now.
void AskForScheduledSwap(void* unused);

}  // namespace kx
