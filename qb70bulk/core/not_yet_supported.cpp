// Callbacks registered at add whose work this build of the driver does not
// contain yet (the control requests). They refuse: a control request
// completes at once as an unknown code does, so none is left pending. Each
// moves to its own file as the driver grows.
#include "driver.h"
#include "trace.h"

namespace {

void RefuseRequest(WDFREQUEST request) {
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_IOCTL, "control request refused: not supported by this build");
  WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace

void QB70BulkDeviceEvtIoInCallerContext(WDFDEVICE, WDFREQUEST request) { RefuseRequest(request); }
void QB70BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  RefuseRequest(request);
}
void QB70BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  RefuseRequest(request);
}
