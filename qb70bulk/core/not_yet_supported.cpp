// Callbacks registered at add whose work this build of the driver does not
// contain yet (hardware preparation, power and control requests).
// They refuse: a start fails, and a control request completes at once as an
// unknown code does, so none is left pending. Each moves to its own file as
// the driver grows.
#include "driver.h"
#include "trace.h"

namespace {

void RefuseRequest(WDFREQUEST request) {
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_IOCTL, "control request refused: not supported by this build");
  WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

}  // namespace

NTSTATUS QB70BulkDeviceEvtPrepareHardware(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "hardware preparation is not supported by this build");
  return STATUS_NOT_SUPPORTED;
}
NTSTATUS QB70BulkDeviceEvtReleaseHardware(WDFDEVICE, WDFCMRESLIST) { return STATUS_SUCCESS; }
NTSTATUS QB70BulkDeviceEvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_NOT_SUPPORTED; }
NTSTATUS QB70BulkDeviceEvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
void QB70BulkDeviceEvtSelfManagedIoFlush(WDFDEVICE) {}
NTSTATUS QB70BulkDeviceEvtSelfManagedIoSuspend(WDFDEVICE) { return STATUS_SUCCESS; }
void QB70BulkDeviceEvtSurpriseRemoval(WDFDEVICE) {}
void QB70BulkDeviceEvtIoInCallerContext(WDFDEVICE, WDFREQUEST request) { RefuseRequest(request); }
void QB70BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  RefuseRequest(request);
}
void QB70BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  RefuseRequest(request);
}
