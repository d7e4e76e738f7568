// The reader's hook for the display product: UART bytes from the display
// module pass through the reader like every packet; the hook only traces.
#include "core/trace.h"
#include "transport/continuous_reader.h"

void EvtUsbBulkPipeReadCompleteBtDisplayQuinticDevice(WDFUSBPIPE, WDFMEMORY memory, size_t length, PVOID) {
  if ((Qb70TraceEnabledFlags & TRACE_DISPLAY) == 0) return;
  const auto* data = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, nullptr));
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DISPLAY, "display packet: %zu bytes, first 0x%02x", length,
              length > 0 ? data[0] : 0);
}
