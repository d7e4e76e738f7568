// The packet services of the parallel queue: notification registration and
// pending notifications, pending reads, sends, and the display link state.
// They run beside whatever the sequential queue is doing.
#include "file_objects.h"
#include "firmware/bulk_protocol.h"
#include "ioctl_table.h"
#include "trace.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"

namespace {

constexpr ULONG kSynchronousSendTimeoutMs = 500;

void FillNotificationRecord(PFDO_DATA context, QB70_NOTIFICATION_RECORD* record) {
  RtlZeroMemory(record, sizeof *record);
  record->RecordSize = QB70_NOTIFICATION_RECORD_SIZE;
  record->Kind = 1;
  record->Signalled = 1;
  // At most 255 characters; the rest stays zero, so the text always ends.
  const WCHAR* text = context->InstanceString;
  for (ULONG i = 0; text != nullptr && i + 1 < QB70_NOTIFICATION_INSTANCE_UNITS && text[i] != 0; ++i)
    record->InstanceString[i] = text[i];
}

}  // namespace

NTSTATUS Qb70IoctlRegisterNotification(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  PFDO_DATA context = call->Context;
  return kxutilskmdf_AddWdfFileObjectToNotificationCollection(context->NotificationFileObjects,
                                                              &context->NotificationLock,
                                                              WdfRequestGetFileObject(call->Request));
}

NTSTATUS Qb70IoctlUnregisterNotification(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  PFDO_DATA context = call->Context;
  WDFFILEOBJECT file = WdfRequestGetFileObject(call->Request);
  CompleteNotificationRequests(context->NotificationQueue, file);
  kxutilskmdf_RemoveWdfFileObjectFromNotificationCollection(context->NotificationFileObjects,
                                                            &context->NotificationLock, file);
  return STATUS_SUCCESS;
}

NTSTATUS Qb70IoctlWaitNotification(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  PFDO_DATA context = call->Context;
  if (!IsRegisteredForNotification(context, WdfRequestGetFileObject(call->Request))) return STATUS_UNSUCCESSFUL;
  FillNotificationRecord(context, static_cast<QB70_NOTIFICATION_RECORD*>(call->Output));
  // Held until the handle unregisters or is cleaned up (completed with the
  // record), or the queue is purged (cancelled): how user mode learns that
  // the device went away.
  const NTSTATUS status = WdfRequestForwardToIoQueue(call->Request, context->NotificationQueue);
  return NT_SUCCESS(status) ? QB70_IOCTL_TAKEN : status;
}

NTSTATUS Qb70IoctlReadPacket(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  PendBulkReadRequest(call->Device, call->Request);
  return QB70_IOCTL_TAKEN;
}

NTSTATUS Qb70IoctlSendPacket(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const ULONG packetSize = call->Context->BasicCaps.OutMaxPacketSize;
  PVOID packet = nullptr;
  size_t packetLength = 0;
  NTSTATUS status = WdfRequestRetrieveInputBuffer(call->Request, packetSize, &packet, &packetLength);
  if (!NT_SUCCESS(status)) return status;
  // An output that holds the 64-bit count: the asynchronous send of every
  // input byte, which completes the request itself.
  if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(call->Request, sizeof(ULONG64), nullptr, nullptr))) {
    SendBulkBufferAsync(call->Device, call->Request, packet, packetLength);
    return QB70_IOCTL_TAKEN;
  }
  // Otherwise one packet's worth, synchronously, with a 32-bit count.
  PVOID output = nullptr;
  status = WdfRequestRetrieveOutputBuffer(call->Request, sizeof(ULONG), &output, nullptr);
  if (!NT_SUCCESS(status)) return status;
  ULONG count = 0;
  status = FirmwareSendBulk(call->Device, packet, packetSize, kSynchronousSendTimeoutMs, &count);
  // The count goes over the packet's first bytes only after they were sent.
  *static_cast<ULONG*>(output) = count;
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_SEND, "synchronous send: 0x%x, %u bytes", status, count);
  *information = sizeof(ULONG);
  return status;
}

NTSTATUS Qb70IoctlGetDisplayConnected(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  AUX_STATE* aux = call->Context->BasicCaps.AuxState;
  if (aux == nullptr) return STATUS_INVALID_DEVICE_STATE;  // no display record (hardware not prepared)
  *static_cast<ULONG*>(call->Output) = static_cast<ULONG>(InterlockedCompareExchange(&aux->Connected, 0, 0));
  *information = sizeof(ULONG);
  return STATUS_SUCCESS;
}
