// Versions of every microcontroller, the extended capability record, and the
// serial-number value.
#include "preparation.h"

#include "firmware/device_info.h"
#include "product_identity.h"
#include "trace.h"

namespace {

// MCU entries past the main one that a query may fill: the table holds ten.
constexpr ULONG kLastMcuEntry = QB70_MCU_ENTRY_COUNT - 1;

// Clamps the reported count of extra microcontrollers to the table's last index, so the loops
// below, which run i from 1 to this value, stay inside Mcu. If the table holds ten entries, a
// count of 3 gives 3 and a count of 40 gives 9.
ULONG QueriedEntries(const BASIC_CAPS* caps) {
  return caps->ExtraMcuCount < kLastMcuEntry ? caps->ExtraMcuCount : kLastMcuEntry;
}

// Extended capability record: offsets of its fields.
constexpr ULONG kExtRecordVersion = 0;
constexpr ULONG kExtProductType = 4;
constexpr ULONG kExtInstanceString = 8;
constexpr ULONG kExtInstanceStringUnits = 128;  // 127 characters and the NUL
constexpr ULONG kExtInterfaceGuid = 1708;
constexpr ULONG kExtPresent1772 = 1772;
constexpr ULONG kExtFirstDfuProduct1778 = 1778;
constexpr ULONG kExtFill3101 = 3101;
constexpr ULONG kExtFirstDfuProduct3126 = 3126;
constexpr ULONG kExtDescriptorIds = 3156;
constexpr ULONG kExtMarker = 3200;
constexpr ULONG kExtPresent3231 = 3231;
constexpr ULONG kExtPresent3297 = 3297;
constexpr ULONG64 kExtMarkerValue = 0xDEADDEADDEADDEADull;
// Checked at compile time: the 8-byte serial value at its offset must end inside the extended
// record.
static_assert(QB70_EXTENDED_CAPS_SERIAL_VALUE + sizeof(ULONG64) <= QB70_EXTENDED_CAPS_SIZE);

// Writes the 16-bit value byte by byte in host order. Because it copies instead of storing through
// a USHORT pointer, the offset does not need any alignment.
void Put16(UCHAR* record, ULONG offset, USHORT value) { RtlCopyMemory(record + offset, &value, sizeof value); }

// The serial string as the value's text: both halves keep this when the
// string could not be had.
constexpr ULONG kUnreadableHalf = 0x0BADF00D;
// Size of the formatted copy of the serial field. The field holds at most 128 units plus its NUL,
// so it always fits.
constexpr SIZE_T kWorkUnits = 255;
// The low half is read from this unit of the raw field, whether or not the first unit was taken as
// a header.
constexpr ULONG kLowHalfStart = 4;

// Wraps `units` characters, which need not end in a NUL, in a counted string of units * 2 bytes
// and parses them as base 16. On failure *converted is false and the result is kUnreadableHalf.
ULONG HexValue(const WCHAR* text, SIZE_T units, bool* converted) {
  UNICODE_STRING s{static_cast<USHORT>(units * sizeof(WCHAR)), static_cast<USHORT>(units * sizeof(WCHAR)),
                   const_cast<PWSTR>(text)};
  ULONG value = 0;
  *converted = NT_SUCCESS(RtlUnicodeStringToInteger(&s, 16, &value));
  return *converted ? value : kUnreadableHalf;
}

}  // namespace

// Only the main controller's versions can fail the call. A missing bootloader version returns at
// once, without a trace. The per-entry versions of the further controllers are read only when a
// layout exists and ExtraMcuCount is non-zero. Entry 0 mirrors the main values.
NTSTATUS qb70utils_GetDeviceVersions(WDFDEVICE device, BASIC_CAPS* caps) {
  DEVICE_LAYOUT* layout = caps->DeviceLayout;
  USHORT bootloader = 0;
  NTSTATUS status = GetBootloaderVersion(device, 0, &bootloader);
  if (!NT_SUCCESS(status)) return status;
  caps->MainBootloaderVersion = bootloader;
  // With no layout, no entry is queried.
  const ULONG entries = layout != nullptr ? QueriedEntries(caps) : 0;
  if (layout != nullptr && caps->ExtraMcuCount != 0) {
    layout->Mcu[0].BootloaderVersion = bootloader;
    // Starts at 1 because entry 0 was already filled from the main query. An entry whose flag is 0
    // keeps its earlier value.
    for (ULONG i = 1; i <= entries; ++i) {
      if (layout->Mcu[i].McuHasBootloaderVersion == 0) continue;
      USHORT version = 0;
      const NTSTATUS entryStatus = GetBootloaderVersion(device, i, &version);
      if (NT_SUCCESS(entryStatus))
        layout->Mcu[i].BootloaderVersion = version;
      else
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "bootloader version of MCU %u: 0x%x", i, entryStatus);
    }
  }

  ULONG firmware = 0;
  status = GetFirmwareVersion(device, 0, &firmware);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "firmware version: 0x%x", status);
    return status;
  }
  caps->FirmwareVersion = firmware;
  if (layout != nullptr && caps->ExtraMcuCount != 0) {
    layout->Mcu[0].FirmwareVersion = firmware;
    for (ULONG i = 1; i <= entries; ++i) {
      if (layout->Mcu[i].McuHasFirmwareVersion == 0) continue;
      ULONG version = 0;
      const NTSTATUS entryStatus = GetFirmwareVersion(device, i, &version);
      // A further microcontroller that does not answer is only traced.
      if (NT_SUCCESS(entryStatus))
        layout->Mcu[i].FirmwareVersion = version;
      else
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "firmware version of MCU %u: 0x%x", i, entryStatus);
    }
  }
  // Here status is the main firmware query's success. The entries' failures went only to
  // entryStatus, so they never reach the caller.
  return status;
}

NTSTATUS kxutils_GetDeviceCaps2(WDFDEVICE, const USB_DEVICE_DESCRIPTOR* deviceDescriptor, PDEVICE_OBJECT,
                                PDEVICE_OBJECT, ULONG productType, PCWSTR instanceString, ULONG,
                                const BASIC_CAPS*, UCHAR* extendedCaps) {
  // Zeroed first, so an unsupported product type returns with an all-zero record. Only the two DFU
  // product types are filled.
  RtlZeroMemory(extendedCaps, QB70_EXTENDED_CAPS_SIZE);
  if (productType != QB70_PRODUCT_TYPE_DFU_FIRST && productType != QB70_PRODUCT_TYPE_DFU_SECOND)
    return STATUS_INVALID_PARAMETER;
  const ULONG version = 2;
  RtlCopyMemory(extendedCaps + kExtRecordVersion, &version, sizeof version);
  RtlCopyMemory(extendedCaps + kExtProductType, &productType, sizeof productType);
  // Copying through a 128-unit buffer bounds the string. A longer instance string fails
  // RtlStringCchCopyW, and the function returns that status after the version and product type
  // have already been written.
  WCHAR instance[kExtInstanceStringUnits];
  const NTSTATUS status = RtlStringCchCopyW(instance, kExtInstanceStringUnits, instanceString);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(extendedCaps + kExtInstanceString, instance, sizeof instance);
  // The interface GUID is picked by using the product type itself as the index into
  // QB70_INTERFACE_CLASS_GUIDS.
  RtlCopyMemory(extendedCaps + kExtInterfaceGuid, &QB70_INTERFACE_CLASS_GUIDS[productType], sizeof(GUID));
  // 1 for the first DFU product type, 0 for the second; the same flag is written at offsets 1778
  // and 3126.
  const UCHAR first = productType == QB70_PRODUCT_TYPE_DFU_FIRST ? 1 : 0;
  extendedCaps[kExtPresent1772] = 1;
  extendedCaps[kExtFirstDfuProduct1778] = first;
  extendedCaps[kExtFill3101] = 0xFF;
  extendedCaps[kExtFirstDfuProduct3126] = first;
  // Four consecutive 16-bit slots from offset 3156: bcdUSB, idVendor, idProduct, bcdDevice.
  Put16(extendedCaps, kExtDescriptorIds, deviceDescriptor->bcdUSB);
  Put16(extendedCaps, kExtDescriptorIds + 2, deviceDescriptor->idVendor);
  Put16(extendedCaps, kExtDescriptorIds + 4, deviceDescriptor->idProduct);
  Put16(extendedCaps, kExtDescriptorIds + 6, deviceDescriptor->bcdDevice);
  RtlCopyMemory(extendedCaps + kExtMarker, &kExtMarkerValue, sizeof kExtMarkerValue);
  extendedCaps[kExtPresent3231] = 1;
  extendedCaps[kExtPresent3297] = 1;
  return STATUS_SUCCESS;
}

// Packs two hex readings into one 64-bit value, high half in the upper 32 bits. With no header
// unit, "1234ABCD" gives high 0x1234 from units 0-3 and low 0xABCD from units 4-7, so the result
// is 0x000012340000ABCD. A failed read or format leaves both halves at kUnreadableHalf.
ULONG64 SerialNumberValueOf(NTSTATUS readStatus, const WCHAR* serialString, ULONG serialStringUnits) {
  ULONG high = kUnreadableHalf;
  ULONG low = kUnreadableHalf;
  // The descriptor as read, ended for certain inside its field.
  WCHAR field[129] = {};
  // At most 128 units are copied, so field[128] stays 0 and every scan of field ends inside it.
  const ULONG units = serialStringUnits < 128 ? serialStringUnits : 128;
  RtlCopyMemory(field, serialString, units * sizeof(WCHAR));
  WCHAR work[kWorkUnits];
  if (NT_SUCCESS(readStatus) && NT_SUCCESS(RtlStringCchPrintfW(work, kWorkUnits, u"%ws", field))) {
    // The first unit is normally the descriptor's length and type bytes.
    const bool header = (work[0] & 0xFF) != 0 && (work[0] >> 8) != 0;
    SIZE_T workLength = 0;
    while (work[workLength] != 0) ++workLength;
    const SIZE_T highStart = header ? 1 : 0;
    // Takes at most 4 units after the start, and 0 when the string holds nothing past the header.
    const SIZE_T highUnits = workLength > highStart ? (workLength - highStart < 4 ? workLength - highStart : 4) : 0;
    bool converted = false;
    high = HexValue(work + highStart, highUnits, &converted);
    // The low half is parsed only when the high half converted; otherwise it keeps
    // kUnreadableHalf.
    if (converted) {
      SIZE_T lowUnits = 0;
      while (kLowHalfStart + lowUnits < units && field[kLowHalfStart + lowUnits] != 0) ++lowUnits;
      low = HexValue(field + kLowHalfStart, lowUnits, &converted);
    }
  }
  return (static_cast<ULONG64>(high) << 32) | low;
}
