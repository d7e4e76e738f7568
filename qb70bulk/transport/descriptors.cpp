// Descriptor reads through request packets built by hand for the lower
// device, and the descriptor-read service of user mode.
#include "core/trace.h"
#include "usb_requests.h"

namespace {

constexpr ULONG kDescriptorUrbSize = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);  // 136
constexpr UCHAR kDeviceQualifierType = 6;

// Zeroes the whole block first, so every field not set here starts at zero.
void FillDescriptorUrb(PURB urb, UCHAR type, UCHAR index, USHORT languageId, PVOID buffer, ULONG length) {
  RtlZeroMemory(urb, kDescriptorUrbSize);
  auto& d = urb->UrbControlDescriptorRequest;
  d.Hdr.Length = static_cast<USHORT>(kDescriptorUrbSize);
  d.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  d.DescriptorType = type;
  d.Index = index;
  d.LanguageId = languageId;
  d.TransferBuffer = buffer;
  d.TransferBufferLength = length;
}

// Bytes of the configuration descriptor from `descriptor` to its end: what
// a copy starting there may read.
ULONG BytesLeftInConfiguration(const FDO_DATA* context, const void* descriptor) {
  const auto* start = reinterpret_cast<const UCHAR*>(context->ConfigurationDescriptor);
  const auto* at = static_cast<const UCHAR*>(descriptor);
  const ULONG read = context->ConfigurationDescriptorLength;
  // Returns zero when no configuration was read or the pointer lies outside it. For example, with
  // 41 bytes read and the descriptor at offset 9, 32 bytes remain.
  if (start == nullptr || at < start || at >= start + read) return 0;
  return read - static_cast<ULONG>(at - start);
}

// Copies only whole descriptors. A zero length, or one larger than the output, is refused with
// STATUS_INVALID_DEVICE_STATE rather than cut short. Count is written only on success.
NTSTATUS CopyDescriptor(const void* source, ULONG length, PVOID output, size_t outputLength, ULONG64* count) {
  if (source == nullptr || length == 0 || length > outputLength) return STATUS_INVALID_DEVICE_STATE;
  RtlCopyMemory(output, source, length);
  *count = length;
  return STATUS_SUCCESS;
}

ULONG Smaller(ULONG a, ULONG b) { return a < b ? a : b; }

}  // namespace

// Completion routine for the driver's own IRPs. It signals the waiter only when the lower driver
// returned pending, since otherwise the caller already has the status and never waits. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the caller, who
// must free it.
NTSTATUS SyncCompleteSubmitUrb(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) {
    if (context != nullptr)
      KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    else
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SEND, "request packet completed without an event to signal");
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendUrbToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PURB urb) {
  // Allocates one stack location more than the lower stack needs, so this driver has a current
  // location of its own to record its device object.
  PIRP irp = IoAllocateIrp(static_cast<CHAR>(lowerDevice->StackSize + 1), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = ownDevice;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // Invoked on success, error and cancel alike, so the event is set on every pended completion and
  // the waits below always end.
  IoSetCompletionRoutine(irp, SyncCompleteSubmitUrb, &event, TRUE, TRUE, TRUE);
  NTSTATUS status = IofCallDriver(lowerDevice, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    // A negative value means a relative wait, counted in 100-nanosecond units. For example, 5000
    // ms becomes -50,000,000.
    timeout.QuadPart = -static_cast<LONGLONG>(QB70_URB_SEND_TIMEOUT_MS) * 10000;
    if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_SEND, "request block not answered in %u ms: cancelled",
                  QB70_URB_SEND_TIMEOUT_MS);
      // After cancelling, it waits with no timeout, because the IRP must not be freed until the
      // completion routine has run.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    // For a pended IRP the final status is in the IRP. Otherwise, the value IofCallDriver returned
    // is already the final one.
    status = irp->IoStatus.Status;
  }
  IoFreeIrp(irp);
  return status;
}

// Reads one string descriptor into the caller's buffer. The buffer is zeroed first, so any bytes
// the device does not send read as zero.
NTSTATUS GetStringDescString(const USB_DEVICE_DESCRIPTOR*, UCHAR index, USHORT languageId, PDEVICE_OBJECT ownDevice,
                             PDEVICE_OBJECT lowerDevice, PVOID buffer, ULONG length) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, kDescriptorUrbSize, QB70_POOL_TAG));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(buffer, length);
  FillDescriptorUrb(urb, USB_STRING_DESCRIPTOR_TYPE, index, languageId, buffer, length);
  const NTSTATUS status = SendUrbToUSB(ownDevice, lowerDevice, urb);
  ExFreePoolWithTag(urb, QB70_POOL_TAG);
  return status;
}

// Fixed form: reads in US English into a buffer of QB70_STRING_BUFFER_BYTES.
NTSTATUS qb70utils_GetStringDescString(const USB_DEVICE_DESCRIPTOR* deviceDescriptor, UCHAR index,
                                       PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer256) {
  return GetStringDescString(deviceDescriptor, index, QB70_LANGUAGE_US_ENGLISH, ownDevice, lowerDevice, buffer256,
                             QB70_STRING_BUFFER_BYTES);
}

NTSTATUS GetUSBDescriptor(WDFDEVICE device, PVOID buffer, ULONG* transferred, ULONG* usbStatus) {
  PFDO_DATA context = FdoGetData(device);
  URB urb;
  // Type 6 is the device qualifier, and buffer must hold QB70_DEVICE_QUALIFIER_BYTES. The request
  // block can live on the stack because SendUrbToUSB returns only after the IRP has completed.
  FillDescriptorUrb(&urb, kDeviceQualifierType, 0, 0, buffer, QB70_DEVICE_QUALIFIER_BYTES);
  if (transferred != nullptr) *transferred = 0;
  const NTSTATUS status = SendUrbToUSB(context->FunctionalDeviceObject, context->LowerDeviceObject, &urb);
  if (NT_SUCCESS(status) && transferred != nullptr) *transferred = urb.UrbControlDescriptorRequest.TransferBufferLength;
  if (usbStatus != nullptr) *usbStatus = static_cast<ULONG>(urb.UrbHeader.Status);
  return status;
}

// Serves user-mode descriptor reads from copies kept in the device context. Strings are the
// exception: they are read from the device each time.
NTSTATUS IoctlGetUsbDescriptor(WDFDEVICE device, const QB70_DESCRIPTOR_SELECTOR* selector, PVOID output,
                               size_t outputLength, ULONG64* count) {
  PFDO_DATA context = FdoGetData(device);
  *count = 0;
  if (output == nullptr) return STATUS_INVALID_PARAMETER;
  switch (selector->Selector) {
    case QB70_SELECTOR_DFU_INTERFACE: {
      const auto* d = context->DfuInterfaceDescriptor;
      if (d == nullptr) return STATUS_INVALID_DEVICE_STATE;
      // The declared length is capped by what is left of the configuration. A descriptor claiming
      // more than was read is copied only up to the configuration's end.
      return CopyDescriptor(d, Smaller(d->bLength, BytesLeftInConfiguration(context, d)), output, outputLength, count);
    }
    case QB70_SELECTOR_DFU_FUNCTIONAL: {
      const auto* d = context->DfuFunctionalDescriptor;
      // The functional descriptor is served only when the DFU interface descriptor was found too.
      if (d == nullptr || context->DfuInterfaceDescriptor == nullptr) return STATUS_INVALID_DEVICE_STATE;
      return CopyDescriptor(d, Smaller(d->bLength, BytesLeftInConfiguration(context, d)), output, outputLength, count);
    }
    case QB70_SELECTOR_CONFIGURATION: {
      const auto* d = context->ConfigurationDescriptor;
      if (d == nullptr) return STATUS_INVALID_DEVICE_STATE;
      // Never more than was read from the device, whatever it declares.
      return CopyDescriptor(d, Smaller(d->wTotalLength, context->ConfigurationDescriptorLength), output, outputLength,
                            count);
    }
    case QB70_SELECTOR_DEVICE: {
      const USB_DEVICE_DESCRIPTOR& d = context->DeviceDescriptor;
      // bLength is capped at the structure size, so a device claiming a longer descriptor copies
      // at most sizeof(USB_DEVICE_DESCRIPTOR).
      return CopyDescriptor(&d, Smaller(d.bLength, sizeof d), output, outputLength, count);
    }
    case QB70_SELECTOR_STRING: {
      // String index 0 is the language-ID list rather than a string, so it is refused.
      if (selector->StringIndex == 0) return STATUS_INVALID_PARAMETER;
      // Only the first half of the output is offered to the device, and the rest is zeroed. For
      // example, 256 bytes of output request 128, zero bytes 128 to 255, and report 256 as the
      // count.
      const ULONG half = static_cast<ULONG>(outputLength / 2);
      const NTSTATUS status =
          GetStringDescString(&context->DeviceDescriptor, selector->StringIndex, QB70_LANGUAGE_US_ENGLISH,
                              context->FunctionalDeviceObject, context->LowerDeviceObject, output, half);
      if (!NT_SUCCESS(status)) return status;
      RtlZeroMemory(static_cast<UCHAR*>(output) + half, outputLength - half);
      *count = outputLength;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}
