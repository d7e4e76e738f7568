// Device information, records and versions for user mode. Values come from
// what hardware preparation read and built; the checksum and the bulk mode
// are asked of the device now. Every handler clears the bytes it reports
// before filling them.
#include "firmware/device_info.h"
#include "ioctl_table.h"
#include "product_identity.h"
#include "settings.h"
#include "trace.h"
#include "transport/continuous_reader.h"

namespace {

// Caps the instance-string copy at 4096 UTF-16 units, which is 8192 bytes, however large the
// caller's buffer is.
constexpr ULONG kMaxInstanceStringCharacters = 4096;
constexpr ULONG kSelectorMain = 0;
constexpr ULONG kSelectorSecond = 1;
// Index of the second controller's entry in DeviceLayout->Mcu, with entry 0 being the main
// controller.
constexpr ULONG kSecondMcu = 1;

// The optional selector word: absent reads as 0.
ULONG SelectorOf(const QB70_IOCTL_CALL* call) {
  // The word is read only when PrepareCall copied input, which sets InputLength. A row whose input
  // is optional and arrives empty leaves InputLength at 0, so it selects the main controller.
  ULONG selector = 0;
  if (call->InputLength >= sizeof selector) RtlCopyMemory(&selector, call->Input, sizeof selector);
  return selector;
}

// Writes four bytes to call->Output without looking at OutputLength, so the row must have had
// PrepareCall retrieve an output of at least four bytes.
NTSTATUS ReportWord(QB70_IOCTL_CALL* call, ULONG value, ULONG_PTR* information) {
  RtlCopyMemory(call->Output, &value, sizeof value);
  *information = sizeof value;
  return STATUS_SUCCESS;
}

// Same precondition as ReportWord: the row's output minimum must cover `size`, since nothing here
// checks it.
NTSTATUS ReportRecord(QB70_IOCTL_CALL* call, const void* record, ULONG size, ULONG_PTR* information) {
  RtlCopyMemory(call->Output, record, size);
  *information = size;
  return STATUS_SUCCESS;
}

// The destination must hold QB70_DFU_STRING_BYTES, which each 128-unit string field of the
// identity record does.
void CopyDescriptorString(WCHAR* destination, const WCHAR* source) {
  // Truncated to fit when the device's string is longer; always ends.
  RtlStringCbCopyW(destination, QB70_DFU_STRING_BYTES, source);
}

}  // namespace

// Works on a copy, so the pointers are cleared only in what is handed out. The driver's own
// BasicCaps keeps them.
NTSTATUS Qb70IoctlGetBasicCaps(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  BASIC_CAPS copy = call->Context->BasicCaps;
  // The record's references into the driver are nobody else's business.
  copy.ReadCompleteHook = nullptr;
  copy.DeviceLayout = nullptr;
  copy.AuxState = nullptr;
  return ReportRecord(call, &copy, sizeof copy, information);
}

NTSTATUS Qb70IoctlGetProductType(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  return ReportWord(call, call->Context->ProductType, information);
}

// Selector 0 always answers from BasicCaps. Selector 1 answers only for the display product with
// AuxState set, or for the two-MCU product. For example, selector 1 on a display product whose
// AuxState is null fails both tests and returns STATUS_UNSUCCESSFUL, as does any selector above 1.
NTSTATUS Qb70IoctlGetFirmwareVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const PFDO_DATA context = call->Context;
  const ULONG selector = SelectorOf(call);
  if (selector == kSelectorMain) return ReportWord(call, context->BasicCaps.FirmwareVersion, information);
  if (selector == kSelectorSecond && context->ProductType == QB70_PRODUCT_TYPE_DISPLAY &&
      context->BasicCaps.AuxState != nullptr)
    return ReportWord(call, context->BasicCaps.AuxState->DisplayFirmwareVersion, information);
  // DeviceLayout is dereferenced unchecked; the sequential queue refuses every request while it is
  // null.
  if (selector == kSelectorSecond && context->ProductType == QB70_PRODUCT_TYPE_TWO_MCU)
    return ReportWord(call, context->BasicCaps.DeviceLayout->Mcu[kSecondMcu].FirmwareVersion, information);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS Qb70IoctlGetMainBootloaderVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const PFDO_DATA context = call->Context;
  const ULONG selector = SelectorOf(call);
  if (selector == kSelectorMain) return ReportWord(call, context->BasicCaps.MainBootloaderVersion, information);
  if (selector == kSelectorSecond && context->ProductType == QB70_PRODUCT_TYPE_TWO_MCU)
    return ReportWord(call, context->BasicCaps.DeviceLayout->Mcu[kSecondMcu].BootloaderVersion, information);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS Qb70IoctlGetUpdateCount(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // The shared counter is narrowed to the 32-bit word this code reports.
  return ReportWord(call, static_cast<ULONG>(ReadShared(&call->Context->SuccessfulUpdateCount)), information);
}

NTSTATUS Qb70IoctlGetInstanceStringSize(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  return ReportWord(call, call->Context->InstanceStringSize, information);
}

// With no instance string the request succeeds with zero bytes reported. Otherwise the output must
// be at least InstanceStringSize bytes, or retrieval fails.
NTSTATUS Qb70IoctlGetInstanceString(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const PFDO_DATA context = call->Context;
  if (context->InstanceString == nullptr) return STATUS_SUCCESS;
  PVOID output = nullptr;
  size_t length = 0;
  NTSTATUS status = WdfRequestRetrieveOutputBuffer(call->Request, context->InstanceStringSize, &output, &length);
  if (!NT_SUCCESS(status)) return status;
  // The smaller of the output length and 8192 bytes; for example, a 10000-byte output is bounded
  // to 8192.
  const size_t bound = length < kMaxInstanceStringCharacters * sizeof(WCHAR) ? length
                                                                              : kMaxInstanceStringCharacters * sizeof(WCHAR);
  auto* text = static_cast<WCHAR*>(output);
  PWSTR end = nullptr;
  // STRSAFE_NO_TRUNCATION makes a string that does not fit within `bound` fail with an error,
  // rather than hand out a cut-off string.
  status = RtlStringCbCopyExW(text, bound, context->InstanceString, &end, nullptr, STRSAFE_NO_TRUNCATION);
  if (!NT_SUCCESS(status)) return status;
  // `end` points at the NUL written after the last character; without it no length can be
  // computed.
  if (end == nullptr) return STATUS_UNSUCCESSFUL;
  // One byte past the characters: the first byte of the terminating NUL.
  *information = static_cast<ULONG_PTR>(end - text) * sizeof(WCHAR) + 1;
  return STATUS_SUCCESS;
}

NTSTATUS Qb70IoctlGetSerialNumber(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const PFDO_DATA context = call->Context;
  const BASIC_CAPS& caps = context->BasicCaps;
  // Devices whose main bootloader predates the layout's minimum for serial numbers refuse the
  // request outright.
  if (caps.MainBootloaderVersion < caps.DeviceLayout->SerialMinBootloaderVersion) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG width = caps.SerialLength;
  const size_t length = call->OutputLength;
  // The answer depends on the stored serial width and the output length. Width 4 with 4 bytes
  // gives the 32-bit value. Width 4 with 8 bytes gives the same value widened. Widths 5 to 8 with
  // 8 bytes give SerialNumberLong. Anything else, such as width 6 with a 4-byte output, is
  // STATUS_INVALID_PARAMETER.
  if (width == 4 && length == sizeof(ULONG)) return ReportWord(call, context->SerialNumber, information);
  ULONG64 value = 0;
  if (width == 4 && length == sizeof(ULONG64))
    value = context->SerialNumber;
  else if (width >= 5 && width <= 8 && length == sizeof(ULONG64))
    value = context->SerialNumberLong;
  else
    return STATUS_INVALID_PARAMETER;
  return ReportRecord(call, &value, sizeof value, information);
}

NTSTATUS Qb70IoctlGetBootloaderVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // Devices speaking the Vortan protocol refuse this code; the others report the value stored in
  // the context.
  if (call->Context->BasicCaps.VortanProtocol) return STATUS_INVALID_DEVICE_REQUEST;
  return ReportWord(call, call->Context->BootloaderVersion, information);
}

NTSTATUS Qb70IoctlGetChecksum(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  ULONG checksum = 0;
  // The checksum is asked of the device on each call, through the routine matching its protocol. A
  // failed query reports nothing.
  const NTSTATUS status = call->Context->BasicCaps.VortanProtocol ? GetChecksumVortanDevice(call->Device, &checksum)
                                                                  : GetChecksum(call->Device, &checksum);
  if (!NT_SUCCESS(status)) return status;
  return ReportWord(call, checksum, information);
}

NTSTATUS Qb70IoctlGetMcuEntries(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const BASIC_CAPS& caps = call->Context->BasicCaps;
  const ULONG extra = caps.ExtraMcuCount;
  // The count must be from 1 to QB70_MCU_ENTRY_COUNT - 1. Zero means no extra controller, while
  // too large a count would copy past the entries the count check allows.
  if (extra == 0) return STATUS_INVALID_DEVICE_REQUEST;
  if (extra >= QB70_MCU_ENTRY_COUNT) return STATUS_INVALID_DEVICE_STATE;
  // The main controller's entry plus the extras; for example, two extras copy three MCU_ENTRY
  // records.
  const ULONG size = (extra + 1) * sizeof(MCU_ENTRY);
  PVOID output = nullptr;
  // Only the minimum length matters here; a larger buffer gets exactly `size` bytes.
  const NTSTATUS status = WdfRequestRetrieveOutputBuffer(call->Request, size, &output, nullptr);
  if (!NT_SUCCESS(status)) return status;
  RtlCopyMemory(output, caps.DeviceLayout->Mcu, size);
  *information = size;
  return STATUS_SUCCESS;
}

NTSTATUS Qb70IoctlGetBulkMode(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // An answer the driver does not believe leaves the mode it knew.
  ULONG mode = call->Context->BulkMode;
  // A failing query completes the request with that status and reports no bytes.
  const NTSTATUS status = GetBulkMode(call->Device, TRUE, &mode);
  if (!NT_SUCCESS(status)) return status;
  return ReportWord(call, mode, information);
}

NTSTATUS Qb70IoctlSetBulkMode(QB70_IOCTL_CALL* call, ULONG_PTR*) {
  ULONG mode = 0;
  // Reads four bytes of input unconditionally, so the row must require at least that much. Nothing
  // is written to the output, so `information` stays 0.
  RtlCopyMemory(&mode, call->Input, sizeof mode);
  return SetBulkMode(call->Device, mode);
}

NTSTATUS Qb70IoctlGetDeviceLayout(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // The whole DEVICE_LAYOUT is copied; the sequential queue guarantees it is not null here.
  return ReportRecord(call, call->Context->BasicCaps.DeviceLayout, sizeof(DEVICE_LAYOUT), information);
}

NTSTATUS Qb70IoctlGetInterfaceVersion(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const QB70_INTERFACE_VERSION_RECORD record = {{5, 5, 5, 5, 3, 0}};
  return ReportRecord(call, &record, sizeof record, information);
}

NTSTATUS Qb70IoctlGetDeviceIdentity(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // Value-initialised, so every field but the identifier reads zero.
  QB70_DEVICE_IDENTITY_RECORD record{};
  record.DeviceUniqueId = call->Context->DeviceUniqueId;
  return ReportRecord(call, &record, sizeof record, information);
}

NTSTATUS Qb70IoctlGetDfuIdentity(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  const PFDO_DATA context = call->Context;
  // Filled in place in the caller's buffer, which is zeroed first so that unset fields and the
  // tails of the strings hold no earlier contents.
  auto* record = static_cast<QB70_DFU_IDENTITY_RECORD*>(call->Output);
  RtlZeroMemory(record, sizeof *record);
  // A nonzero DFU identifier takes precedence over the device descriptor's.
  record->VendorId = context->DfuVendorId != 0 ? context->DfuVendorId : context->DeviceDescriptor.idVendor;
  record->ProductId = context->DfuProductId != 0 ? context->DfuProductId : context->DeviceDescriptor.idProduct;
  CopyDescriptorString(record->SerialString, context->SerialString);
  CopyDescriptorString(record->ManufacturerString, context->ManufacturerString);
  CopyDescriptorString(record->ProductString, context->ProductString);
  // Only the exact value 1 sets each flag.
  if (context->HighSpeedCapable == 1) record->Flags |= QB70_DFU_FLAG_HIGH_SPEED_CAPABLE;
  if (context->IsHighSpeed == 1) record->Flags |= QB70_DFU_FLAG_IS_HIGH_SPEED;
  record->DirectUpdateSupported = context->BasicCaps.DirectUpdateSupported == 1 ? 1 : 0;
  *information = sizeof *record;
  return STATUS_SUCCESS;
}

NTSTATUS Qb70IoctlGetExtendedCaps(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // Until the extended caps are marked valid, the request is refused rather than served from an
  // unfilled buffer.
  if (ReadShared(&call->Context->ExtendedCapsValid) == 0) return STATUS_INVALID_DEVICE_STATE;
  return ReportRecord(call, call->Context->ExtendedCaps, QB70_EXTENDED_CAPS_SIZE, information);
}

NTSTATUS Qb70IoctlReadRegistryValue(QB70_IOCTL_CALL* call, ULONG_PTR* information) {
  // All 260 bytes are copied out of the shared buffer before the output could be written.
  QB70_REGISTRY_READ_REQUEST request;
  RtlCopyMemory(&request, call->Input, sizeof request);
  if (request.Kind != QB70_REGISTRY_READ_DWORD) return STATUS_INVALID_PARAMETER;
  // The name ends at its first NUL, or after its 128th unit.
  WCHAR name[QB70_REGISTRY_NAME_UNITS + 1] = {};
  RtlCopyMemory(name, request.ValueName, sizeof request.ValueName);
  ULONG value = 0;  // a value of fewer than 4 bytes leaves 0
  const NTSTATUS status = ReadRegGlobalParameterDword(call->Device, name, &value);
  if (!NT_SUCCESS(status)) return status;
  return ReportWord(call, value, information);
}
