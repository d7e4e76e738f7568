// Vendor and class control transfers: the raw transfers user mode asks for
// and the driver's own vendor requests to the device.
#include "core/trace.h"
#include "usb_requests.h"

namespace {

constexpr ULONG kControlUrbSize = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);  // 136
constexpr USBD_STATUS kStatusNotReached = static_cast<USBD_STATUS>(0xFFFFFFFF);

// Allocates and zeroes one nonpaged control request block and fills in its header and setup
// fields. Either buffer or mdl describes the data. The caller owns the block and must free it with
// QB70_POOL_TAG. Returns null when the allocation fails.
PURB AllocateControlUrb(USHORT function, UCHAR request, USHORT value, USHORT index, ULONG transferFlags,
                        PVOID buffer, PMDL mdl, ULONG length) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, kControlUrbSize, QB70_POOL_TAG));
  if (urb == nullptr) return nullptr;
  RtlZeroMemory(urb, kControlUrbSize);
  auto& c = urb->UrbControlVendorClassRequest;
  c.Hdr.Length = static_cast<USHORT>(kControlUrbSize);
  c.Hdr.Function = function;
  c.Hdr.Status = kStatusNotReached;  // stays so when the block never reaches the bus driver
  c.TransferFlags = transferFlags;
  c.TransferBuffer = buffer;
  c.TransferBufferMDL = mdl;
  c.TransferBufferLength = length;
  c.Request = request;
  c.Value = value;
  c.Index = index;
  return urb;
}

// Sends the block to the lower I/O target and blocks until it completes or timeoutMs runs out. The
// block is only borrowed, so it must stay allocated until this returns.
NTSTATUS SendControlUrb(PFDO_DATA context, PURB urb, ULONG timeoutMs) {
  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, urb, kControlUrbSize);
  WDF_REQUEST_SEND_OPTIONS options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(timeoutMs));
  return WdfIoTargetSendInternalIoctlOthersSynchronously(context->IoTarget, nullptr, IOCTL_INTERNAL_USB_SUBMIT_URB,
                                                         &descriptor, nullptr, nullptr, &options, nullptr);
}

// Maps kind and recipient to a URB function. Kind 0 picks a vendor function and any other kind a
// class function. Recipient 0 to 3 picks device, interface, endpoint or other. Recipient indexes
// the tables directly, so callers must keep it at most 3, which IoctlClassOrVendorRequest checks
// before calling.
USHORT FunctionOf(ULONG kind, ULONG recipient) {
  static constexpr USHORT kVendor[] = {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                       URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER};
  static constexpr USHORT kClass[] = {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE,
                                      URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER};
  return kind == 0 ? kVendor[recipient] : kClass[recipient];
}

}  // namespace

NTSTATUS ControlVendorOrClassRequest(WDFDEVICE device, USHORT function, UCHAR request, USHORT value, USHORT index,
                                     ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length, ULONG* transferred,
                                     ULONG timeoutMs, ULONG* usbStatus) {
  // Zeroed first, so a failed allocation still reports no bytes moved.
  if (transferred != nullptr) *transferred = 0;
  PURB urb = AllocateControlUrb(function, request, value, index, transferFlags, buffer, mdl, length);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SendControlUrb(FdoGetData(device), urb, timeoutMs);
  // Read whatever the send returned, so a timed-out or refused transfer still hands back its USB
  // status.
  if (usbStatus != nullptr) *usbStatus = static_cast<ULONG>(urb->UrbHeader.Status);
  // The bus driver rewrites TransferBufferLength with the byte count it actually moved, so this is
  // the real transfer size rather than the requested length.
  if (transferred != nullptr) *transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_SEND, "control 0x%x request %u: 0x%x usb 0x%x", function, request, status,
              urb->UrbHeader.Status);
  // Freed only after the trace, which still reads the block's status.
  ExFreePoolWithTag(urb, QB70_POOL_TAG);
  return status;
}

// Serves a raw control transfer requested from user mode. The setup values come from the caller
// and the data travels through the request's MDL. The byte count is written to count only on
// success.
NTSTATUS IoctlClassOrVendorRequest(WDFDEVICE device, const QB70_CONTROL_REQUEST* setup, PIRP irp, ULONG direction,
                                   ULONG64* count) {
  if (count != nullptr) *count = 0;
  if (irp == nullptr || setup == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG timeoutMs = setup->TimeoutMs;
  // A zero or too-large timeout becomes QB70_CONTROL_TIMEOUT_MAX_MS, so every transfer is bounded.
  // For example, both 0 and the maximum plus one give the maximum.
  if (timeoutMs == 0 || timeoutMs > QB70_CONTROL_TIMEOUT_MAX_MS) timeoutMs = QB70_CONTROL_TIMEOUT_MAX_MS;
  if (setup->Recipient > 3) return STATUS_INVALID_PARAMETER;
  const USHORT function = FunctionOf(setup->Kind, setup->Recipient);
  // Direction 1 reads from the device and accepts a short answer. Any other value sends to the
  // device, because flags of 0 leave the direction bit clear.
  const ULONG flags = direction == 1 ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
  PMDL mdl = irp->MdlAddress;
  // No MDL means a transfer with no data stage and a length of 0.
  const ULONG length = mdl != nullptr ? MmGetMdlByteCount(mdl) : 0;
  ULONG transferred = 0;
  const NTSTATUS status = ControlVendorOrClassRequest(device, function, setup->Request, setup->Value, setup->Index,
                                                      flags, nullptr, mdl, length, &transferred, timeoutMs, nullptr);
  if (NT_SUCCESS(status) && count != nullptr) *count = transferred;
  return status;
}

NTSTATUS FirmwareSendVendorRequest(WDFDEVICE device, ULONG direction, UCHAR request, USHORT value, USHORT index,
                                   ULONG timeoutMs, PVOID buffer, ULONG length) {
  PFDO_DATA context = FdoGetData(device);
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  // On layouts with 4-byte address alignment, a memory read is refused before anything is sent if
  // its address is not a multiple of 4. The address is in value, or in index for the by-index
  // form. For example, value 0x1002 leaves a remainder of 2 and returns STATUS_INVALID_PARAMETER.
  if (layout != nullptr && layout->VendorAddressAlignment == 4 &&
      ((request == QB70_VENDOR_READ_MEMORY && value % 4 != 0) ||
       (request == QB70_VENDOR_READ_MEMORY_BY_INDEX && index % 4 != 0))) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_SEND, "vendor request %u with a misaligned address refused", request);
    return STATUS_INVALID_PARAMETER;
  }
  // Always a device-recipient vendor request. Direction 1 reads into buffer; any other value
  // writes from it.
  PURB urb = AllocateControlUrb(URB_FUNCTION_VENDOR_DEVICE, request, value, index,
                                direction == 1 ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, buffer,
                                nullptr, length);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SendControlUrb(context, urb, timeoutMs);
  // Devices that answer 16-bit values high byte first get them swapped here.
  if (NT_SUCCESS(status) && direction == 1 && buffer != nullptr && layout != nullptr && length == 2 &&
      layout->RequestAnswersLittleEndian == 0) {
    // For example, an answer arriving as 0x12 0x34 leaves as 0x34 0x12. Only answers of exactly
    // two bytes are touched.
    auto* bytes = static_cast<UCHAR*>(buffer);
    const UCHAR first = bytes[0];
    bytes[0] = bytes[1];
    bytes[1] = first;
  }
  TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_SEND, "vendor request %u value 0x%x index 0x%x: 0x%x", request, value, index,
              status);
  ExFreePoolWithTag(urb, QB70_POOL_TAG);
  return status;
}
