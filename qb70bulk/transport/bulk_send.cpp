// The asynchronous send of one user packet on the bulk OUT pipe.
#include "core/trace.h"
#include "usb_requests.h"

namespace {
constexpr size_t kBulkUrbSize = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);  // 128
}

// Sends the caller's packet as one bulk OUT URB. On success the request is completed later by
// SendBulkPacketAsyncCompletionRoutine. On any failure here it is completed at once with that
// status and 0 bytes, and the same status is returned, so the caller must not complete it again.
NTSTATUS SendBulkBufferAsync(WDFDEVICE device, WDFREQUEST request, PVOID packet, size_t length) {
  PFDO_DATA context = FdoGetData(device);
  WDFMEMORY urbMemory = nullptr;
  // The completion writes the 8-byte count over the start of the request's
  // buffer: a request whose output cannot hold it is refused here.
  PVOID result = nullptr;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG64), &result, nullptr);
  // A missing OUT pipe is reported only after the output buffer has been checked, so a short
  // output buffer wins as the reported error.
  if (NT_SUCCESS(status) && context->BulkOutPipe == nullptr) status = STATUS_INVALID_DEVICE_STATE;
  if (NT_SUCCESS(status)) {
    PVOID block = nullptr;
    // Until WdfRequestSend succeeds, this function owns the URB memory and deletes it on the
    // failure path below. After that, the completion routine deletes it.
    status = WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, QB70_POOL_TAG, kBulkUrbSize, &urbMemory, &block);
  }
  if (NT_SUCCESS(status)) {
    auto* urb = static_cast<PURB>(WdfMemoryGetBuffer(urbMemory, nullptr));
    RtlZeroMemory(urb, kBulkUrbSize);
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof transfer;
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(context->BulkOutPipe);
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    transfer.TransferBuffer = packet;  // the request's own buffer: no copy
    transfer.TransferBufferLength = static_cast<ULONG>(length);
    status = WdfUsbTargetDeviceFormatRequestForUrb(context->UsbDevice, request, urbMemory, nullptr);
  }
  if (NT_SUCCESS(status)) {
    WdfRequestSetCompletionRoutine(request, SendBulkPacketAsyncCompletionRoutine, result);
    // When WdfRequestSend returns FALSE the request was not sent. A success status read back is
    // turned into STATUS_UNSUCCESSFUL, so an unsent packet is never reported as sent.
    if (WdfRequestSend(request, WdfUsbTargetDeviceGetIoTarget(context->UsbDevice), nullptr)) return STATUS_SUCCESS;
    status = WdfRequestGetStatus(request);
    if (NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  }
  TraceEvents(TRACE_LEVEL_ERROR, TRACE_SEND, "asynchronous send refused: 0x%x", status);
  if (urbMemory != nullptr) WdfObjectDelete(urbMemory);
  WdfRequestCompleteWithInformation(request, status, 0);
  return status;
}

// `context` is the output-buffer pointer registered in SendBulkBufferAsync, where at least 8 bytes
// were checked.
void SendBulkPacketAsyncCompletionRoutine(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                                          WDFCONTEXT context) {
  ULONG64 count = 0;
  WDFMEMORY urbMemory = nullptr;
  if (params->Type == WdfRequestTypeUsb && params->Parameters.Usb.Completion->Type == WdfUsbRequestTypeDeviceUrb) {
    urbMemory = params->Parameters.Usb.Completion->Parameters.DeviceUrb.Buffer;
    size_t size = 0;
    auto* urb = static_cast<PURB>(WdfMemoryGetBuffer(urbMemory, &size));
    // The count reported is the URB's TransferBufferLength after completion. A block of any other
    // size is not read, and 0 is reported.
    if (size == kBulkUrbSize)
      count = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    else
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_SEND, "send completion with a block of %zu bytes", size);
  } else {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_SEND, "send completion of an unexpected kind");
  }
  // The count goes over the start of the system buffer: the user's output.
  RtlCopyMemory(context, &count, sizeof count);
  if (urbMemory != nullptr) WdfObjectDelete(urbMemory);
  // The information is the 8 bytes of the count whatever the status, so a failed send still
  // returns a count, normally 0.
  WdfRequestCompleteWithInformation(request, params->IoStatus.Status, sizeof count);
}
