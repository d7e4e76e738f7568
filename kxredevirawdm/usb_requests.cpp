// Synchronous USB requests to the lower device: each travels in a request
// packet of this driver's own, so that a request that outlives its time
// limit can be cancelled and waited for without touching freed memory.
#include "redevira.h"
#include "trace.h"

namespace {

NTSTATUS SignalWhenPendingCompleted(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  if (Irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Submits `urb` and waits for it, at most `timeout` when one is given. A
// request still pending then is cancelled and waited for until it has
// finished. Returns the request's final status.
NTSTATUS SubmitUrbAndWait(PDEVICE_OBJECT lower, PURB urb, PLARGE_INTEGER timeout, BOOLEAN* timedOut) {
  *timedOut = FALSE;
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower->StackSize + 1), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalWhenPendingCompleted, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, timeout) == STATUS_TIMEOUT) {
      *timedOut = TRUE;
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// A vendor request to the interface; `transferred` gets the data-stage bytes.
NTSTATUS VendorRequest(PDEVICE_OBJECT deviceObject, ULONG direction, UCHAR request, USHORT value, USHORT index,
                       PVOID buffer, ULONG length, ULONG* transferred) {
  *transferred = 0;
  auto* urb = static_cast<PURB>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), REDEVIRA_POOL_TAG));
  if (urb == nullptr) return STATUS_NO_MEMORY;
  RtlZeroMemory(urb, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_INTERFACE,
                        static_cast<USHORT>(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)), direction, 0, request, value,
                        index, buffer, nullptr, length, nullptr);
  const NTSTATUS status = CallUSBD(RedevIraExtensionOf(deviceObject)->LowerDeviceObject, urb, 1);
  if (NT_SUCCESS(status)) *transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
  ExFreePoolWithTag(urb, REDEVIRA_POOL_TAG);
  return status;
}

}  // namespace

NTSTATUS IsoUsb_SyncSendUsbRequest(PDEVICE_OBJECT, PDEVICE_OBJECT LowerDeviceObject, PURB Urb) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = REDEVIRA_USB_TIMEOUT;
  BOOLEAN timedOut = FALSE;
  const NTSTATUS status = SubmitUrbAndWait(LowerDeviceObject, Urb, &timeout, &timedOut);
  if (timedOut) {
    RedevIraTraceError("USB request timed out");
    return STATUS_IO_TIMEOUT;
  }
  return status;
}

NTSTATUS CallUSBD(PDEVICE_OBJECT LowerDeviceObject, PURB Urb, ULONG WaitWithTimeout) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = REDEVIRA_USB_TIMEOUT;
  BOOLEAN timedOut = FALSE;
  const NTSTATUS status = SubmitUrbAndWait(LowerDeviceObject, Urb, WaitWithTimeout == 1 ? &timeout : nullptr, &timedOut);
  if (timedOut) {
    RedevIraTraceError("USB request timed out, final status %x", static_cast<unsigned>(status));
    // A cancelled request that still reports success is a time-out.
    return NT_SUCCESS(status) ? STATUS_IO_TIMEOUT : status;
  }
  return status;
}

ULONG GetVendorData(PDEVICE_OBJECT DeviceObject, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer,
                    ULONG Length) {
  if (Buffer == nullptr) return 0;
  ULONG transferred = 0;
  // No USBD_SHORT_TRANSFER_OK: the bus still reports the bytes of a short answer.
  const NTSTATUS status =
      VendorRequest(DeviceObject, USBD_TRANSFER_DIRECTION_IN, Request, Value, Index, Buffer, Length, &transferred);
  if (!NT_SUCCESS(status)) {
    RedevIraTraceError("vendor request %x in: status %x", static_cast<unsigned>(Request), static_cast<unsigned>(status));
    return 0;
  }
  return transferred;
}

NTSTATUS SetVendorData(PDEVICE_OBJECT DeviceObject, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length) {
  ULONG transferred = 0;
  return VendorRequest(DeviceObject, USBD_TRANSFER_DIRECTION_OUT, Request, Value, 0, Buffer, Length, &transferred);
}

NTSTATUS SetDeviceDeviceCode(PDEVICE_OBJECT DeviceObject, USHORT Code) {
  return SetVendorData(DeviceObject, REDEVIRA_REQUEST_SET_MODE, Code, nullptr, 0);
}
