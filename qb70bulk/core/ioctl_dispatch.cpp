// Control requests on their way to the table's handlers: the
// in-caller-context callback (in the requester's thread, before any queue),
// the parallel queue (packet services at once, everything else forwarded),
// and the sequential queue (one request at a time, only once the hardware
// is prepared).
#include "driver.h"
#include "event_log.h"
#include "ioctl_table.h"
#include "trace.h"

namespace {

// Every completion in this file goes through here, with the byte count reported to user mode.
void Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  WdfRequestCompleteWithInformation(request, status, information);
}

// Checks and buffers of the row (see ioctl_table.h for their order).
NTSTATUS PrepareCall(const QB70_IOCTL_ROW& row, size_t inputLength, QB70_IOCTL_CALL* call) {
  // Rows marked as needing the DFU interface are refused before any buffer is touched.
  if ((row.Flags & QB70_IOCTL_REQUIRES_DFU) != 0 && call->Context->HasDfuInterface == 0)
    return STATUS_INVALID_DEVICE_REQUEST;
  // An optional input that arrives empty skips retrieval. call->InputLength then stays 0, which
  // handlers read as "absent".
  const bool inputAbsent = (row.Flags & QB70_IOCTL_INPUT_OPTIONAL) != 0 && inputLength == 0;
  if (row.InputMinimum != 0 && !inputAbsent) {
    PVOID input = nullptr;
    size_t length = 0;
    // Fails when the caller's input is shorter than the row's minimum.
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(call->Request, row.InputMinimum, &input, &length);
    if (!NT_SUCCESS(status)) return status;
    // Only what the row reads: the output may overwrite the rest at once.
    call->InputLength = row.InputMinimum;
    RtlCopyMemory(call->Input, input, row.InputMinimum);
  }
  // OUTPUT_ANY rows go on even when retrieval fails. call->Output may then be null, which those
  // handlers check themselves.
  if (row.OutputMinimum != 0 || (row.Flags & QB70_IOCTL_OUTPUT_ANY) != 0) {
    const NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(call->Request, row.OutputMinimum, &call->Output, &call->OutputLength);
    if (!NT_SUCCESS(status) && (row.Flags & QB70_IOCTL_OUTPUT_ANY) == 0) return status;
  }
  return STATUS_SUCCESS;
}

void Run(const QB70_IOCTL_ROW& row, WDFDEVICE device, WDFREQUEST request, size_t inputLength) {
  // Zero-initialised, so InputLength, Output and OutputLength stay 0 wherever PrepareCall leaves
  // them.
  QB70_IOCTL_CALL call{};
  call.Device = device;
  call.Context = FdoGetData(device);
  call.Request = request;
  call.Code = row.Code;
  ULONG_PTR information = 0;
  NTSTATUS status = PrepareCall(row, inputLength, &call);
  if (NT_SUCCESS(status)) status = row.Handler(&call, &information);
  // The handler has kept the request. Completing it here as well would complete it twice.
  if (status == QB70_IOCTL_TAKEN) return;
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_IOCTL, "code 0x%x: 0x%x, %lu bytes", row.Code, status,
              static_cast<unsigned long>(information));
  Complete(request, status, NT_SUCCESS(status) || information != 0 ? information : 0);
}

}  // namespace

// Runs in the requester's thread. Requests arriving above PASSIVE_LEVEL are refused at once.
void QB70BulkEvtDeviceIoInCallerContext(WDFDEVICE device, WDFREQUEST request) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    Complete(request, STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  if (parameters.Type == WdfRequestTypeDeviceControl) {
    const QB70_IOCTL_ROW* row = Qb70FindIoctlRow(parameters.Parameters.DeviceIoControl.IoControlCode);
    // A row with an in-caller-context callback hands the request over entirely; that callback must
    // complete or queue it.
    if (row != nullptr && row->InCallerContext != nullptr) {
      row->InCallerContext(device, request);
      return;
    }
  }
  // Everything else, including codes with no row, goes to the device's queues. If queuing fails,
  // the request is completed here with that status.
  const NTSTATUS status = WdfDeviceEnqueueRequest(device, request);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_IOCTL, "request not queued: 0x%x", status);
    Complete(request, status, 0);
  }
}

void QB70BulkDeviceEvtIoDeviceControlParallel(WDFQUEUE queue, WDFREQUEST request, size_t, size_t inputBufferLength,
                                              ULONG ioControlCode) {
  WDFDEVICE device = WdfIoQueueGetDevice(queue);
  const QB70_IOCTL_ROW* row = Qb70FindIoctlRow(ioControlCode);
  // Parallel rows run at once on this queue. Every other code, even an unknown one, is forwarded
  // to the sequential queue, which decides whether to refuse it.
  if (row != nullptr && row->Queue == Qb70QueueParallel) {
    Run(*row, device, request, inputBufferLength);
    return;
  }
  const NTSTATUS status = WdfRequestForwardToIoQueue(request, FdoGetData(device)->SequentialQueue);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_IOCTL, "code 0x%x not forwarded: 0x%x", ioControlCode, status);
    Complete(request, status, 0);
  }
}

void QB70BulkDeviceEvtIoDeviceControlSequential(WDFQUEUE queue, WDFREQUEST request, size_t,
                                                size_t inputBufferLength, ULONG ioControlCode) {
  WDFDEVICE device = WdfIoQueueGetDevice(queue);
  PFDO_DATA context = FdoGetData(device);
  // Checked before the lookup, so until the hardware is prepared even unknown codes complete with
  // STATUS_INVALID_DEVICE_STATE.
  if (context->BasicCaps.DeviceLayout == nullptr) {
    // The hardware is not prepared: no record to serve from.
    qb70utils_LogStepStatus(context->FunctionalDeviceObject, MSG_CAPS_BAD_STATE, 0, STATUS_SUCCESS);
    Complete(request, STATUS_INVALID_DEVICE_STATE, 0);
    return;
  }
  const QB70_IOCTL_ROW* row = Qb70FindIoctlRow(ioControlCode);
  // A parallel row reaching this queue is refused just like an unknown code.
  if (row == nullptr || row->Queue != Qb70QueueSequential) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_IOCTL, "unknown code 0x%x", ioControlCode);
    Complete(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  Run(*row, device, request, inputBufferLength);
}
