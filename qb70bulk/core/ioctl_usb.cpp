// USB utility codes: the device's request 0x24, raw vendor and class
// transfers with the caller's own buffer as their data stage, descriptor
// reads, and port cycle and reset.
#include "firmware/device_info.h"
#include "ioctl_table.h"
#include "product_identity.h"
#include "trace.h"
#include "transport/usb_requests.h"

namespace {

constexpr UCHAR kRequest24 = 0x24;
constexpr ULONG kRequest24TimeoutMs = 500;
constexpr ULONG kHostToDevice = 0;
constexpr ULONG kDeviceToHost = 1;

NTSTATUS ControlTransfer(QB70_IOCTL_CALL* call, ULONG direction, ULONG64* count) {
  QB70_CONTROL_REQUEST setup;
  RtlCopyMemory(&setup, call->Input, sizeof setup);
  return IoctlClassOrVendorRequest(call->Device, &setup, WdfRequestWdmGetIrp(call->Request), direction, count);
}

}  // namespace

NTSTATUS Qb70IoctlSendRequest24(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  const BASIC_CAPS& caps = call->Context->BasicCaps;
  if (!caps.VortanProtocol && caps.CapsProductType != QB70_PRODUCT_TYPE_DISPLAY) return STATUS_NOT_IMPLEMENTED;
  const NTSTATUS status =
      FirmwareSendVendorRequest(call->Device, kHostToDevice, kRequest24, 0, 0, kRequest24TimeoutMs, nullptr, 0);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IOCTL, "request 0x24: 0x%x", status);
  return STATUS_SUCCESS;  // what the device made of it is its own affair
}

NTSTATUS Qb70IoctlControlTransferOut(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  ULONG64 count = 0;
  return ControlTransfer(call, kHostToDevice, &count);
}

NTSTATUS Qb70IoctlControlTransferIn(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  ULONG64 count = 0;
  const NTSTATUS status = ControlTransfer(call, kDeviceToHost, &count);
  if (NT_SUCCESS(status)) *information = static_cast<ULONG_PTR>(count);
  return status;
}

NTSTATUS Qb70IoctlGetDescriptor(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  QB70_DESCRIPTOR_SELECTOR selector;
  RtlCopyMemory(&selector, call->Input, sizeof selector);
  ULONG64 count = 0;
  const NTSTATUS status = IoctlGetUsbDescriptor(call->Device, &selector, call->Output, call->OutputLength, &count);
  if (NT_SUCCESS(status)) *information = static_cast<ULONG_PTR>(count);
  return status;
}

NTSTATUS Qb70IoctlCyclePort(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  const NTSTATUS status = CyclePort(call->Device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IOCTL, "port cycle: 0x%x", status);
  return STATUS_SUCCESS;  // user mode learns of the cycle from the device's re-arrival
}

NTSTATUS Qb70IoctlResetPort(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  const NTSTATUS status = ResetPort(call->Device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IOCTL, "port reset: 0x%x", status);
  return STATUS_SUCCESS;
}
