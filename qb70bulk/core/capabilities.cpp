// Building the capability records of a device (the values themselves are in
// capability_table.cpp).
#include "capabilities.h"

#include "capability_table.h"
#include "settings.h"
#include "trace.h"

namespace {

// The instance string in the record: at most 126 characters and its NUL.
constexpr SIZE_T kInstanceStringLimit = 127;
// Keeps the copy limit inside the 255-unit InstanceString array, so the RtlStringCchCopyW below
// cannot write past the record, whatever the source length.
static_assert(kInstanceStringLimit <= QB70_INSTANCE_STRING_UNITS);

// Takes one record from non-paged, non-executable pool under QB70_POOL_TAG, the tag
// qb70utils_FreeDeviceCaps frees with. The record is zeroed because the tables write only fields
// whose clauses name the product. Returns nullptr when no memory is available.
template <typename Record>
Record* AllocateZeroedRecord() {
  auto* record = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Record), QB70_POOL_TAG));
  if (record != nullptr) RtlZeroMemory(record, sizeof(Record));
  return record;
}

// The display product's link settings, read from the driver's Parameters key
// over the defaults of the table; a missing value keeps its default.
void ReadDisplayLinkSettings(WDFDEVICE device, AUX_STATE* auxState) {
  // For the display product the table has already set CheckUartFreeSpaceAllWrites to 1 and has no
  // row for AlwaysInjectBatchNVDSWaits, so the defaults these reads replace are 1 and 0.
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"CheckUartFreeSpaceAllWrites",
                                             &auxState->CheckUartFreeSpaceAllWrites);
  ReadRegistryDWORDValueInDeviceParameterKey(device, u"AlwaysInjectBatchNVDSWaits",
                                             &auxState->AlwaysInjectBatchNVDSWaits);
}

}  // namespace

NTSTATUS qb70utils_GetBasicDeviceCaps(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* deviceDescriptor,
                                      ULONG productType, PCWSTR instanceString, ULONG inMaxPacketSize,
                                      ULONG outMaxPacketSize, BASIC_CAPS* caps) {
  // Both references must be empty on entry, because the zeroing below drops them and earlier
  // records could then no longer be freed.
  NT_ASSERT(caps->DeviceLayout == nullptr && caps->AuxState == nullptr);
  RtlZeroMemory(caps, sizeof *caps);
  caps->CapsRecordVersion = 1;
  caps->CapsRecordSize = sizeof *caps;
  caps->CapsProductType = productType;

  caps->DeviceLayout = AllocateZeroedRecord<DEVICE_LAYOUT>();
  if (caps->DeviceLayout == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CAPS, "memory-layout record not allocated");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  caps->AuxState = AllocateZeroedRecord<AUX_STATE>();
  if (caps->AuxState == nullptr) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CAPS, "link record not allocated");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  // A source of 127 or more characters is cut to 126 and the copy fails with
  // STATUS_BUFFER_OVERFLOW, which is returned as it is.
  NTSTATUS status = RtlStringCchCopyW(caps->InstanceString, kInstanceStringLimit, instanceString);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CAPS, "instance string not copied: 0x%x", status);
    return status;
  }

  // This check must precede the fill, which indexes QB70_INTERFACE_CLASS_GUIDS and can index
  // QB70_IDENTITY_WORDS by the type. A type of 0 or 29 stops here.
  if (productType < 1 || productType > QB70_PRODUCT_TYPE_COUNT) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_CAPS, "no capabilities for product type %u", productType);
    return STATUS_UNSUCCESSFUL;
  }
  // Every product has descriptor rows (UsbVersion and the IDs), so deviceDescriptor is
  // dereferenced for every type and must not be null.
  const QB70_CAPS_INPUTS inputs{productType, deviceDescriptor, inMaxPacketSize, outMaxPacketSize};
  Qb70FillProductCapabilities(inputs, caps, caps->DeviceLayout, caps->AuxState);
  caps->InterfaceClassGuid = QB70_INTERFACE_CLASS_GUIDS[productType];
  // The table sets HasDisplayModule for the display type only. The registry reads run after its
  // defaults are written, so they replace them.
  if (caps->HasDisplayModule) ReadDisplayLinkSettings(device, caps->AuxState);

  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_CAPS, "capabilities of product type %u built", productType);
  return STATUS_SUCCESS;
}

// Each reference is checked and then cleared, so this can follow a build that failed part way, or
// be called twice.
void qb70utils_FreeDeviceCaps(BASIC_CAPS* caps) {
  if (caps->DeviceLayout != nullptr) {
    ExFreePoolWithTag(caps->DeviceLayout, QB70_POOL_TAG);
    caps->DeviceLayout = nullptr;
  }
  if (caps->AuxState != nullptr) {
    ExFreePoolWithTag(caps->AuxState, QB70_POOL_TAG);
    caps->AuxState = nullptr;
  }
}
