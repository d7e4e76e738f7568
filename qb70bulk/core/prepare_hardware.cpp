// Hardware preparation: what makes a started USB device a working kxwbulk
// device. It runs on every start (the first and every one after a stop);
// release-hardware undoes it (power.cpp).
#include "build_constants.h"
#include "capabilities.h"
#include "display/detection.h"
#include "driver.h"
#include "event_log.h"
#include "firmware/bulk_protocol.h"
#include "firmware/device_info.h"
#include "identification.h"
#include "preparation.h"
#include "product_identity.h"
#include "settings.h"
#include "trace.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"
#include "usb_configuration.h"

namespace {

// Step codes reported with a failed start.
enum PrepareStep : ULONG {
  // Values passed to qb70utils_LogStepStatus with the failing status; a step of 0 means no
  // start-failed event is written.
  kStepDescriptors = 1,
  kStepCapabilities = 2,
  kStepBusInterface = 4,
  kStepNoInPipe = 4,
  kStepNoOutPipe = 5,
  kStepReaderConfiguration = 6,
  kStepReaderStart = 7,
  kStepBootloader = 11,
  kStepVersions = 12,
  kStepExtendedCaps = 13,
  kStepRegistryKey = 14,
  kStepSerialNumber = 15,
};

// Every start waits this long after the transport stage and before the first query to the running
// device.
constexpr ULONG kStartSettleMs = 1000;
constexpr USHORT kUsb2BcdUsb = 0x0200;  // below it no device-qualifier is asked for
constexpr ULONG kDisplayFirmwareNeedingWorkaround = 0x110;
// Product type 6 with a bootloader older than version 8 has no extra area
// and a shorter flash.
constexpr ULONG kProductWithOldBootloaderLayout = 6;
constexpr ULONG kOldBootloaderOfType6 = 8;
constexpr ULONG kType6ShortFlashHigh = 0x1FFFF;
// Largest serial length, in bytes, read as a 64-bit number: a length up to 4 uses the 32-bit read,
// 5 to 8 the 64-bit one, and anything above 8 fails the start with step 15.
constexpr ULONG kLongSerialLimit = 8;
constexpr WCHAR kDfuCallbackName[] = u"\\Callback\\KxStmDfu32ClassDrvNot";

// Result of one preparation stage: the step to log and its status; {0, STATUS_SUCCESS} lets the
// next stage run.
struct Failure {
  ULONG step;
  NTSTATUS status;
};

// KeDelayExecutionThread takes a negative value as a relative wait in 100 ns units, so 1000 ms
// becomes -10,000,000.
void DelayMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void ReadStrings(PFDO_DATA context) {
  const USB_DEVICE_DESCRIPTOR& d = context->DeviceDescriptor;
  // Their outcome does not matter: a string the device lacks stays empty.
  qb70utils_GetStringDescString(&d, d.iProduct, context->FunctionalDeviceObject, context->LowerDeviceObject,
                                context->ProductString);
  qb70utils_GetStringDescString(&d, d.iManufacturer, context->FunctionalDeviceObject, context->LowerDeviceObject,
                                context->ManufacturerString);
  // A device without a serial-number string gets an empty string and a value of 0, so nothing from
  // an earlier start remains.
  if (d.iSerialNumber == 0) {
    RtlZeroMemory(context->SerialString, sizeof context->SerialString);
    context->SerialNumberValue = 0;
    return;
  }
  const NTSTATUS status = qb70utils_GetStringDescString(&d, d.iSerialNumber, context->FunctionalDeviceObject,
                                                        context->LowerDeviceObject, context->SerialString);
  // The length is passed in WCHARs, not bytes, and the read status goes along with the string.
  context->SerialNumberValue = SerialNumberValueOf(status, context->SerialString, sizeof context->SerialString / sizeof(WCHAR));
}

NTSTATUS CheckProductType(PFDO_DATA context) {
  const USB_DEVICE_DESCRIPTOR& d = context->DeviceDescriptor;
  const ULONG described = qb70utils_GetProductCodeBasedOnDeviceDescriptor(&d);
  // The type set at add must equal the one the descriptor's ids give; on a mismatch an event with
  // both types and the descriptor's vendor and product ids is logged if the text could be
  // formatted, and the start fails either way.
  if (described == context->ProductType) return STATUS_SUCCESS;
  WCHAR text[QB70_LOG_TEXT_CHARS];
  if (NT_SUCCESS(RtlStringCchPrintfW(text, QB70_LOG_TEXT_CHARS, u"Initial:%lu, DeviceDesc:%lu descVid:%lx, DescPid:%lx",
                                     context->ProductType, described, static_cast<ULONG>(d.idVendor),
                                     static_cast<ULONG>(d.idProduct))))
    qb70utils_LogEvent(context->FunctionalDeviceObject, MSG_PRODUCT_ID_MISMATCH, text);
  return STATUS_INVALID_DEVICE_STATE;
}

// Product type 24's DFU ROM: when it is the expected one, the device gets
// its DFU companion interface and the named callback object. Never fails.
void CheckDfuRom(WDFDEVICE device, PFDO_DATA context) {
  const DEVICE_LAYOUT* layout = context->BasicCaps.DeviceLayout;
  // Only layouts marking the DFU ROM query as supported are probed; a missing layout, a failed
  // query or an unexpected id leaves the DFU registration off.
  if (layout == nullptr || layout->DfuRomQuerySupported == 0) return;
  ULONG id = 0;
  const NTSTATUS status = QueryDFURomDeviceUsbVidPid(device, &id);
  if (!NT_SUCCESS(status) || id != QB70_DFU_ROM_USB_ID) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "DFU ROM query: 0x%x, id 0x%08x", status, id);
    return;
  }
  // These fields are only recorded here; the interface is registered after the whole preparation
  // has succeeded.
  context->RegisterDfuInterface = 1;
  context->DfuVendorId = QB70_DFU_MODE_VENDOR_ID;
  context->DfuProductId = QB70_DFU_MODE_PRODUCT_ID;
  context->DfuInterfaceGuid = QB70_DFU_INTERFACE_GUID;
  if (context->DfuCallbackObject != nullptr) return;  // still held
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kDfuCallbackName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
  PCALLBACK_OBJECT callback = nullptr;
  // Create is TRUE, so a missing object is made, and OBJ_PERMANENT keeps it named after the last
  // reference; more than one callback may register on it. The reference returned is held until
  // release hardware drops it.
  const NTSTATUS created = ExCreateCallback(&callback, &attributes, TRUE, TRUE);
  if (NT_SUCCESS(created))
    context->DfuCallbackObject = callback;
  else
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "DFU callback object not created: 0x%x", created);
}

void CheckHighSpeed(WDFDEVICE device, PFDO_DATA context) {
  // Reset first so a value from an earlier start cannot survive a skipped or failed query. A
  // device reporting bcdUSB 0x0110 stays at 0 with no request; at 0x0200 or above it counts as
  // capable only if the full qualifier came back.
  context->HighSpeedCapable = 0;
  if (context->DeviceDescriptor.bcdUSB < kUsb2BcdUsb) return;
  UCHAR qualifier[QB70_DEVICE_QUALIFIER_BYTES] = {};
  ULONG transferred = 0;
  const NTSTATUS status = GetUSBDescriptor(device, qualifier, &transferred, nullptr);
  context->HighSpeedCapable = NT_SUCCESS(status) && transferred == QB70_DEVICE_QUALIFIER_BYTES ? 1 : 0;
}

void ReadBusInterface(PFDO_DATA context) {
  const USB_BUS_INTERFACE_USBDI_V1& bus = context->BusInterface;
  // A bus interface without an IsDeviceHighSpeed routine counts as not high speed.
  context->IsHighSpeed = bus.IsDeviceHighSpeed != nullptr && bus.IsDeviceHighSpeed(bus.BusContext) ? 1 : 0;
}

void FindDfuDescriptors(WDFDEVICE device, PFDO_DATA context) {
  context->DfuInterfaceDescriptor = FindInterfaceDescriptor(device);
  // The functional descriptor is searched from the DFU interface descriptor, so it is looked for
  // only when that interface was found.
  context->DfuFunctionalDescriptor =
      context->DfuInterfaceDescriptor != nullptr
          ? FindDescriptor(device, reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(context->DfuInterfaceDescriptor))
          : nullptr;
}

// The bulk mode of the products that have one: the display product leaves a
// serial mode it finds, and product type 23 in a bulk mode loses its MCU entries.
void CheckBulkMode(WDFDEVICE device, PFDO_DATA context) {
  BASIC_CAPS& caps = context->BasicCaps;
  // A failed bulk-mode read clears SerialModeSupported in the record and ends the check.
  if (caps.SerialModeSupported == 0) return;
  ULONG mode = 0;
  const NTSTATUS status = GetBulkMode(device, TRUE, &mode);
  if (!NT_SUCCESS(status)) {
    caps.SerialModeSupported = 0;
    return;
  }
  if (caps.SerialModeWorkaroundCapable != 0 && context->BulkMode != 0) {
    const NTSTATUS set = SetBulkMode(device, 0);
    if (!NT_SUCCESS(set)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "bulk mode not left: 0x%x", set);
  }
  // Product type 23 in a bulk mode reports no extra MCUs: the count goes to 0 and the layout's MCU
  // entries are zeroed.
  if (context->ProductType == QB70_PRODUCT_TYPE_TWO_MCU && context->BulkMode != 0 && caps.DeviceLayout != nullptr) {
    caps.ExtraMcuCount = 0;
    RtlZeroMemory(caps.DeviceLayout->Mcu, sizeof caps.DeviceLayout->Mcu);
  }
}

void ApplySerialModeWorkaroundRule(WDFDEVICE device, PFDO_DATA context) {
  if (context->ProductType != QB70_PRODUCT_TYPE_DISPLAY) return;
  // Example: firmware 0x10F is below 0x110 and sets the workaround to 1; firmware 0x120 keeps the
  // value the add-time settings gave.
  if (context->BasicCaps.FirmwareVersion < kDisplayFirmwareNeedingWorkaround) context->SerialModeWorkaround = 1;
  // A value in the registry wins, in both directions.
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"SerialModeWorkaround", &context->SerialModeWorkaround);
}

NTSTATUS ReadSerialNumber(WDFDEVICE device, PFDO_DATA context) {
  const BASIC_CAPS& caps = context->BasicCaps;
  if (caps.SerialNumberSupported == 0) {
    context->SerialNumber = 0;
    context->SerialNumberLong = 0;
    return STATUS_SUCCESS;
  }
  if (caps.SerialLength <= 4) return GetSerialNumber(device, &context->SerialNumber);
  if (caps.SerialLength <= kLongSerialLimit) return GetSerialNumberLongLong(device, &context->SerialNumberLong);
  return STATUS_INVALID_DEVICE_STATE;
}

// Everything up to a running reader.
Failure PrepareTransport(WDFDEVICE device, PFDO_DATA context) {
  NTSTATUS status = ReadAndSelectDescriptors(device);
  if (!NT_SUCCESS(status)) return {kStepDescriptors, status};
  ReadStrings(context);
  status = CheckProductType(context);
  // Step 0: CheckProductType has already logged its own mismatch event, so no start-failed event
  // follows.
  if (!NT_SUCCESS(status)) return {0, status};

  // The record from an earlier start is freed before it is filled again; BasicCapsValid turns to 1
  // only after a successful fill, and release clears it.
  qb70utils_FreeDeviceCaps(&context->BasicCaps);
  status = qb70utils_GetBasicDeviceCaps(device, &context->DeviceDescriptor, context->ProductType,
                                        context->InstanceString, context->BulkInMaxPacketSize,
                                        context->BulkOutMaxPacketSize, &context->BasicCaps);
  if (!NT_SUCCESS(status)) return {kStepCapabilities, status};
  InterlockedExchange(&context->BasicCapsValid, 1);
  BASIC_CAPS& caps = context->BasicCaps;

  // CheckDfuRom and CheckHighSpeed never fail the start; the bus interface does, and
  // ReadBusInterface needs it obtained first.
  CheckDfuRom(device, context);
  CheckHighSpeed(device, context);
  status = ObtainAndReferenceHCDirectCallInterface(device);
  if (!NT_SUCCESS(status)) return {kStepBusInterface, status};
  ReadBusInterface(context);
  FindDfuDescriptors(device, context);

  // A product whose capabilities call for a bulk pipe fails the start when that pipe is null in
  // the context.
  if (caps.NeedsBulkInPipe != 0 && context->BulkInPipe == nullptr) return {kStepNoInPipe, STATUS_INVALID_DEVICE_STATE};
  if (caps.NeedsBulkOutPipe != 0 && context->BulkOutPipe == nullptr)
    return {kStepNoOutPipe, STATUS_INVALID_DEVICE_STATE};
  // The continuous reader is configured and started only for products that have bulk answers and
  // use the in pipe; this start passes 1, the power callbacks pass 0.
  if (caps.BulkAnswersSupported != 0 && caps.NeedsBulkInPipe != 0) {
    status = ConfigContReaderForBulkDevice(device, context);
    if (!NT_SUCCESS(status)) return {kStepReaderConfiguration, status};
    status = StartContinuousReader(device, 1);
    if (!NT_SUCCESS(status)) return {kStepReaderStart, status};
  }
  // A release purged both; a new start takes requests again.
  WdfIoQueueStart(context->ReadQueue);
  WdfIoQueueStart(context->NotificationQueue);
  return {0, STATUS_SUCCESS};
}

// What the running device tells about itself.
Failure ReadDeviceState(WDFDEVICE device, PFDO_DATA context) {
  BASIC_CAPS& caps = context->BasicCaps;
  DelayMs(kStartSettleMs);
  if (caps.EnterBootloaderAtStart != 0) {
    // Such a device stays in its bootloader from now on.
    const NTSTATUS status = EnterBootloader(device);
    if (!NT_SUCCESS(status)) return {kStepBootloader, status};
  }
  if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);
  CheckBulkMode(device, context);
  // Versions must be read before the workaround rule and the type 6 check, which compare
  // FirmwareVersion and MainBootloaderVersion.
  NTSTATUS status = qb70utils_GetDeviceVersions(device, &caps);
  if (!NT_SUCCESS(status)) return {kStepVersions, status};
  ApplySerialModeWorkaroundRule(device, context);
  if (context->HasDfuInterface != 0) {
    status = kxutils_GetDeviceCaps2(device, &context->DeviceDescriptor, context->FunctionalDeviceObject,
                                    context->LowerDeviceObject, context->ProductType, context->InstanceString, 0,
                                    &caps, context->ExtendedCaps);
    if (!NT_SUCCESS(status)) return {kStepExtendedCaps, status};
    // The serial value made in ReadStrings is written into the extended record at byte 3280 after
    // kxutils_GetDeviceCaps2 filled it, and only then is the record marked valid.
    RtlCopyMemory(context->ExtendedCaps + QB70_EXTENDED_CAPS_SERIAL_VALUE, &context->SerialNumberValue,
                  sizeof context->SerialNumberValue);
    InterlockedExchange(&context->ExtendedCapsValid, 1);
  }
  // Example: product type 6 with bootloader version 7 loses its extra area and gets FlashHigh
  // 0x1FFFF; version 8 or later keeps what the capabilities gave.
  if (context->ProductType == kProductWithOldBootloaderLayout && caps.MainBootloaderVersion < kOldBootloaderOfType6 &&
      caps.DeviceLayout != nullptr) {
    caps.DeviceLayout->ExtraAreaPresent = 0;
    caps.DeviceLayout->ExtraAreaUnitCount = 0;
    caps.FlashHigh = kType6ShortFlashHigh;
  }
  // Repeats the fill byte in all four bytes, e.g. 0xAB gives 0xABABABAB. ReadSerialNumber then
  // sets it to 0 when serial numbers are unsupported and hands it to GetSerialNumber for lengths
  // up to 4.
  context->SerialNumber = 0x01010101u * caps.SerialFillByte;
  // qb70utils_CreateDriverRegistryKeys returns at once when DeviceParametersKey is already open,
  // so a later start keeps the handle of the first.
  status = qb70utils_CreateDriverRegistryKeys(context->PhysicalDeviceObject, &caps, &context->DeviceParametersKey,
                                              context->DriverRegistryPath);
  if (!NT_SUCCESS(status)) return {kStepRegistryKey, status};
  status = ReadSerialNumber(device, context);
  if (!NT_SUCCESS(status)) return {kStepSerialNumber, status};
  return {0, STATUS_SUCCESS};
}

}  // namespace

NTSTATUS QB70BulkDeviceEvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  PFDO_DATA context = FdoGetData(device);
  Failure failure = PrepareTransport(device, context);
  // ReadDeviceState runs only after the transport stage succeeded; the failing stage's step and
  // status decide what is logged and returned.
  if (NT_SUCCESS(failure.status)) failure = ReadDeviceState(device, context);
  if (!NT_SUCCESS(failure.status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "preparation failed: step %u status 0x%x", failure.step,
                failure.status);
    // Blocks made before the failure stay referenced; release frees them.
    if (failure.step != 0)
      qb70utils_LogStepStatus(context->FunctionalDeviceObject, MSG_START_DEVICE_FAILED, failure.step, failure.status);
    return failure.status;
  }
  // The DFU interface is registered only once every step has succeeded; a failure to enable it is
  // traced and the start still succeeds.
  if (context->RegisterDfuInterface != 0) {
    const NTSTATUS status = RegisterAndEnableGUID(device, &context->DfuInterfaceGuid,
                                                  &context->DfuInterfaceSymbolicLink, &context->DfuInterfaceEnabled);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "DFU interface not enabled: 0x%x", status);
  }
  qb70utils_LogStepStatus(context->FunctionalDeviceObject, MSG_START_DEVICE_SUCCEEDED, 0, STATUS_SUCCESS);

  // The display module is looked for last: the wheel works without it, so
  // its absence or silence is only traced.
  if (context->ProductType == QB70_PRODUCT_TYPE_DISPLAY) {
    const NTSTATUS detection = BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(device);
    if (!NT_SUCCESS(detection))
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "display module not detected: 0x%x", detection);
  }
  return STATUS_SUCCESS;
}
