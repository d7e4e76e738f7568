// Talking to the USB stack below the driver (other than the continuous
// reader and the firmware engine's bulk write): the asynchronous send of a
// user's packet, vendor and class control transfers, descriptor reads
// through hand-built request packets, the bus driver's direct-call
// interface, port reset and cycle, and two small system services. Every
// routine builds one request, sends it, and reports a status; none holds a
// lock (callers serialise).
#pragma once

#include "core/device_context.h"

// Input record of the raw control-transfer codes (24 bytes).
#pragma pack(push, 1)
struct QB70_CONTROL_REQUEST {
  ULONG Kind;       // 0 vendor request, any other value class request
  ULONG Unused4;
  ULONG Recipient;  // 0 device, 1 interface, 2 endpoint, 3 other
  UCHAR Request;
  UCHAR Unused13[3];
  USHORT Value;
  USHORT Index;
  ULONG TimeoutMs;  // 0 or above 5000 means 5000
};
// Input record of the descriptor-read code (12 bytes).
struct QB70_DESCRIPTOR_SELECTOR {
  ULONG Selector;  // 0, 1, 100, 110 or 120
  ULONG Unused4;
  UCHAR StringIndex;
  UCHAR Unused9[3];
};
#pragma pack(pop)
static_assert(sizeof(QB70_CONTROL_REQUEST) == 24 && offsetof(QB70_CONTROL_REQUEST, TimeoutMs) == 20);
static_assert(sizeof(QB70_DESCRIPTOR_SELECTOR) == 12 && offsetof(QB70_DESCRIPTOR_SELECTOR, StringIndex) == 8);

inline constexpr ULONG QB70_SELECTOR_DFU_INTERFACE = 0;
inline constexpr ULONG QB70_SELECTOR_DFU_FUNCTIONAL = 1;
inline constexpr ULONG QB70_SELECTOR_CONFIGURATION = 100;
inline constexpr ULONG QB70_SELECTOR_STRING = 110;
inline constexpr ULONG QB70_SELECTOR_DEVICE = 120;

inline constexpr ULONG QB70_CONTROL_TIMEOUT_MAX_MS = 5000;
inline constexpr ULONG QB70_URB_SEND_TIMEOUT_MS = 500;  // hand-built descriptor reads
inline constexpr USHORT QB70_LANGUAGE_US_ENGLISH = 0x0409;
inline constexpr ULONG QB70_STRING_BUFFER_BYTES = 256;
inline constexpr ULONG QB70_DEVICE_QUALIFIER_BYTES = 10;

// Vendor requests that carry device memory addresses in their value (53)
// or index (71), which some devices want 4-aligned.
inline constexpr UCHAR QB70_VENDOR_READ_MEMORY = 53;
inline constexpr UCHAR QB70_VENDOR_READ_MEMORY_BY_INDEX = 71;

// Sends `length` bytes of `packet` (the request's own buffer) on the bulk OUT
// pipe; the request completes with the transfer's status and its 8-byte
// count over the start of its buffer. A request without an 8-byte output is
// completed at once with the retrieval's status.
NTSTATUS SendBulkBufferAsync(WDFDEVICE device, WDFREQUEST request, PVOID packet, size_t length);
void SendBulkPacketAsyncCompletionRoutine(WDFREQUEST request, WDFIOTARGET target,
                                          PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

NTSTATUS ControlVendorOrClassRequest(WDFDEVICE device, USHORT function, UCHAR request, USHORT value, USHORT index,
                                     ULONG transferFlags, PVOID buffer, PMDL mdl, ULONG length, ULONG* transferred,
                                     ULONG timeoutMs, ULONG* usbStatus);
NTSTATUS IoctlClassOrVendorRequest(WDFDEVICE device, const QB70_CONTROL_REQUEST* setup, PIRP irp, ULONG direction,
                                   ULONG64* count);
NTSTATUS FirmwareSendVendorRequest(WDFDEVICE device, ULONG direction, UCHAR request, USHORT value, USHORT index,
                                   ULONG timeoutMs, PVOID buffer, ULONG length);

NTSTATUS SendUrbToUSB(PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PURB urb);
NTSTATUS SyncCompleteSubmitUrb(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
NTSTATUS qb70utils_GetStringDescString(const USB_DEVICE_DESCRIPTOR* deviceDescriptor, UCHAR index,
                                       PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer256);
NTSTATUS GetStringDescString(const USB_DEVICE_DESCRIPTOR* deviceDescriptor, UCHAR index, USHORT languageId,
                             PDEVICE_OBJECT ownDevice, PDEVICE_OBJECT lowerDevice, PVOID buffer, ULONG length);
NTSTATUS GetUSBDescriptor(WDFDEVICE device, PVOID buffer, ULONG* transferred, ULONG* usbStatus);
NTSTATUS IoctlGetUsbDescriptor(WDFDEVICE device, const QB70_DESCRIPTOR_SELECTOR* selector, PVOID output,
                               size_t outputLength, ULONG64* count);

NTSTATUS ObtainAndReferenceHCDirectCallInterface(WDFDEVICE device);
// Sends an internal device-control request (first argument `argument1`, a
// request block or null) to LowerDeviceObject and waits for it without limit;
// STATUS_INSUFFICIENT_RESOURCES when the packet cannot be built.
NTSTATUS SendInternalRequestSynchronously(PFDO_DATA context, ULONG code, PVOID argument1);
NTSTATUS CyclePort(WDFDEVICE device);
NTSTATUS ResetPort(WDFDEVICE device);

NTSTATUS WriteDataToFile(PCUNICODE_STRING path, const void* data, ULONG length);
NTSTATUS RegisterAndEnableGUID(WDFDEVICE device, const GUID* interfaceClass, PUNICODE_STRING symbolicLink,
                               volatile LONG* enabled);
NTSTATUS DisableAndFreeInterfaceSymblink(WDFDEVICE device, PUNICODE_STRING symbolicLink);
