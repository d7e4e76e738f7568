// Power transitions, surprise removal and release of the hardware. The
// framework calls these one at a time at passive level; none fails.
#include "capabilities.h"
#include "driver.h"
#include "trace.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"

namespace {

constexpr ULONG kSuspendProbeMs = 100;

// Turns a framework power state into a name for traces. The cast to ULONG makes any out-of-range
// value, negative ones included, fail the bound check, so for example 9 yields the unknown-state
// text instead of a read past the eight names.
const char* PowerStateName(WDF_POWER_DEVICE_STATE state) {
  static const char* const kNames[] = {"WdfPowerDeviceInvalid", "WdfPowerDeviceD0", "WdfPowerDeviceD1",
                                       "WdfPowerDeviceD2", "WdfPowerDeviceD3", "WdfPowerDeviceD3Final",
                                       "WdfPowerDevicePrepareForHibernation", "PowerDeviceMaximum"};
  const auto index = static_cast<ULONG>(state);
  return index < sizeof kNames / sizeof kNames[0] ? kNames[index] : "UnKnown Device Power State";
}

// WdfIoQueuePurgeSynchronously cancels what each queue holds and returns only after the purge; the
// queues then refuse new requests until preparation starts them again.
void PurgeManualQueues(PFDO_DATA context) {
  WdfIoQueuePurgeSynchronously(context->ReadQueue);
  WdfIoQueuePurgeSynchronously(context->NotificationQueue);
}

// Only one of surprise removal and release disables the DFU interface.
void DisableDfuInterface(WDFDEVICE device, PFDO_DATA context) {
  // The compare-exchange turns the flag from 1 to 0 in one step, so when both callers run, only
  // the first sees 1 and frees the symbolic link while the second finds 0 and does nothing.
  if (InterlockedCompareExchange(&context->DfuInterfaceEnabled, 0, 1) == 1)
    DisableAndFreeInterfaceSymblink(device, &context->DfuInterfaceSymbolicLink);
}

}  // namespace

// Keeps the stop status so the next D0 entry knows whether the reader was stopped cleanly; a
// failed stop is remembered, not passed on, so the power-down goes ahead.
NTSTATUS QB70BulkDeviceEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState) {
  PFDO_DATA context = FdoGetData(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "leaving D0 for %s", PowerStateName(targetState));
  // The reader stops; its buffers, capture lists and answer slot stay.
  if (context->BasicCaps.BulkAnswersSupported != 0) context->LastReaderStopStatus = StopContinuousReader(device, 0);
  return STATUS_SUCCESS;
}

NTSTATUS QB70BulkDeviceEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState) {
  PFDO_DATA context = FdoGetData(device);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "entering D0 from %s", PowerStateName(previousState));
  if (context->BasicCaps.BulkAnswersSupported == 0) return STATUS_SUCCESS;
  // A failed stop at the last D0 exit leaves the reader in an unknown state, so it is stopped once
  // more before the start, and this second stop's result is only traced.
  if (!NT_SUCCESS(context->LastReaderStopStatus)) {
    const NTSTATUS stopped = StopContinuousReader(device, 0);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "reader stopped again before its start: 0x%x", stopped);
  }
  const NTSTATUS status = StartContinuousReader(device, 0);
  if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_POWER, "reader not started: 0x%x", status);
  return STATUS_SUCCESS;
}

NTSTATUS QB70BulkDeviceSelfManagedIoSuspend(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  USHORT deviceStatus = 0;
  ULONG transferred = 0;
  ULONG usbStatus = 0;
  // A standard GET_STATUS from the device, 2 bytes in, short transfer allowed, with a 100 ms
  // limit; only its success is used, as the sign that the device is still attached.
  const NTSTATUS status = ControlVendorOrClassRequest(
      device, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, 0, 0, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
      &deviceStatus, nullptr, sizeof deviceStatus, &transferred, kSuspendProbeMs, &usbStatus);
  if (NT_SUCCESS(status)) {
    // The device answers: pending reads and notifications wait for its return.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "suspend: device status 0x%04x", deviceStatus);
    return STATUS_SUCCESS;
  }
  TraceEvents(TRACE_LEVEL_WARNING, TRACE_POWER, "suspend: device gone (0x%x): pending requests cancelled", status);
  // A device that does not answer cannot complete the pending reads and notifications, so they are
  // cancelled rather than held through the suspend.
  PurgeManualQueues(context);
  return STATUS_SUCCESS;
}

void QB70BulkDeviceIoFlush(WDFDEVICE) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "self-managed I/O flush: nothing to flush");
}

void QB70BulkDeviceSurpriseRemoval(WDFDEVICE device) {
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "surprise removal");
  DisableDfuInterface(device, FdoGetData(device));
}

void DereferenceHCDirectCallInterface(WDFDEVICE device) {
  PFDO_DATA context = FdoGetData(device);
  // The flag is cleared atomically, so only a caller that finds it at 1 drops the bus interface
  // reference and a repeated call does nothing; a null dereference routine is skipped.
  if (InterlockedCompareExchange(&context->BusInterfaceReferenced, 0, 1) != 1) return;
  if (context->BusInterface.InterfaceDereference != nullptr)
    context->BusInterface.InterfaceDereference(context->BusInterface.BusContext);
}

NTSTATUS QB70BulkDeviceEvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
  PFDO_DATA context = FdoGetData(device);
  // Queued requests are cancelled before the final reader stop, and the callback object reference
  // is dropped and its pointer cleared so the next preparation creates it anew.
  PurgeManualQueues(context);
  if (context->DfuCallbackObject != nullptr) {
    ObDereferenceObject(context->DfuCallbackObject);
    context->DfuCallbackObject = nullptr;
  }
  const NTSTATUS stopped = StopContinuousReader(device, 1);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_POWER, "release: final reader stop 0x%x", stopped);
  PurgeManualQueues(context);  // requests that came meanwhile
  DisableDfuInterface(device, context);
  DereferenceHCDirectCallInterface(device);
  // The records go; nothing may take them for valid until the next preparation.
  InterlockedExchange(&context->BasicCapsValid, 0);
  qb70utils_FreeDeviceCaps(&context->BasicCaps);
  return STATUS_SUCCESS;
}
