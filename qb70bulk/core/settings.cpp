/*
 * Holds the add-time DWORD settings and reads registry DWORDs for them and for single queries.
 * Qb70SetDefaultSettings writes each default through the table's member pointers, then
 * Qb70ReadAddTimeSettings reads each name in table order, and a read that fails or finds too
 * little data leaves the default in place. Each query opens the driver's Parameters key path,
 * reads into a 20-byte partial-information buffer taken from the stack or from paged pool, and
 * closes the key again. qb70utils_CreateDriverRegistryKeys separately opens or creates the
 * Parameters subkey of the device's hardware key and keeps that handle.
 */
#include "settings.h"

#include "trace.h"

const QB70_SETTING QB70_ADD_TIME_SETTINGS[] = {
    {u"NoUpdateHandshake", &FDO_DATA::NoUpdateHandshake, 1},
    {u"SectorSize", &FDO_DATA::SectorSize, 0},
    {u"SerialModeWorkaround", &FDO_DATA::SerialModeWorkaround, 0},
    {u"SerialModeWorkaroundTestLimit", &FDO_DATA::SerialModeWorkaroundTestLimit, 100},
    {u"SendAllPackets", &FDO_DATA::SendAllPackets, 0},
    {u"FailSectorNoInput", &FDO_DATA::FailSectorNoInput, 1},
    {u"TimeoutWaitReadDeviceMemorySpace", &FDO_DATA::TimeoutWaitReadDeviceMemorySpace, 1000},
    {u"SavePartialAddressDumpRequestsToFile", &FDO_DATA::SavePartialAddressDumpRequestsToFile, 0},
    // Dump files of display-store requests are written only when an
    // administrator allows them here.
    {u"NvdsDumpFilesAllowed", &FDO_DATA::NvdsDumpFilesAllowed, 0},
};
// Computed from the array itself, so the count follows the table's rows.
const ULONG QB70_ADD_TIME_SETTING_COUNT = sizeof QB70_ADD_TIME_SETTINGS / sizeof QB70_ADD_TIME_SETTINGS[0];

namespace {

// Room for the fixed part of the partial information and 8 data bytes.
constexpr ULONG kResultSize = 20;

NTSTATUS OpenParametersKey(HANDLE* key) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &Qb70Driver.ParametersKeyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             nullptr, nullptr);
  return ZwOpenKey(key, KEY_READ, &attributes);
}

// The key is opened and closed on each query, so no handle stays open between reads.
NTSTATUS QueryDword(PCWSTR valueName, UCHAR* result, ULONG* value) {
  HANDLE key = nullptr;
  NTSTATUS status = OpenParametersKey(&key);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_SETTINGS, "parameters key not opened: 0x%x", status);
    return status;
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG resultLength = 0;
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, result, kResultSize, &resultLength);
  // Only a complete answer is read: values longer than 8 bytes do not fit and
  // fail the query, and their data is never looked at.
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(result);
  // A successful query with fewer than 4 data bytes, say a 2-byte value, leaves *value as it was
  // and still returns success.
  if (NT_SUCCESS(status) && info->DataLength >= sizeof(ULONG)) RtlCopyMemory(value, info->Data, sizeof(ULONG));
  ZwClose(key);
  return status;
}

}  // namespace

// The device argument is not used: the value comes from the driver-wide
// Qb70Driver.ParametersKeyPath. The buffer is aligned to ULONG so the partial-information header
// can be read in place.
NTSTATUS ReadRegistryDWORDValueInDeviceParameterKey(WDFDEVICE, PCWSTR valueName, ULONG* value) {
  alignas(ULONG) UCHAR result[kResultSize];
  return QueryDword(valueName, result, value);
}

NTSTATUS ReadRegGlobalParameterDword(WDFDEVICE, PCWSTR valueName, ULONG* value) {
  // The same query with the buffer in paged pool, freed before the return whatever the outcome.
  auto* result = static_cast<UCHAR*>(ExAllocatePoolWithTag(PagedPool, kResultSize, QB70_POOL_TAG));
  if (result == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = QueryDword(valueName, result, value);
  ExFreePoolWithTag(result, QB70_POOL_TAG);
  return status;
}

void Qb70SetDefaultSettings(PFDO_DATA context) {
  for (ULONG i = 0; i < QB70_ADD_TIME_SETTING_COUNT; ++i)
    context->*QB70_ADD_TIME_SETTINGS[i].Field = QB70_ADD_TIME_SETTINGS[i].Default;
}

void Qb70ReadAddTimeSettings(WDFDEVICE device, PFDO_DATA context) {
  for (ULONG i = 0; i < QB70_ADD_TIME_SETTING_COUNT; ++i) {
    const QB70_SETTING& setting = QB70_ADD_TIME_SETTINGS[i];
    ReadRegistryDWORDValueInDeviceParameterKey(device, setting.Name, &(context->*setting.Field));
  }
}

NTSTATUS qb70utils_CreateDriverRegistryKeys(PDEVICE_OBJECT physicalDeviceObject, BASIC_CAPS*, HANDLE* key,
                                            PCUNICODE_STRING) {
  // An already open key is kept and reported as success, so repeated starts open it only once.
  if (*key != nullptr) return STATUS_SUCCESS;
  HANDLE hardwareKey = nullptr;
  NTSTATUS status = IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hardwareKey);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"Parameters");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, hardwareKey, nullptr);
  status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
  // On failure the handle is set back to null so a later start tries again; the hardware key is
  // closed either way.
  if (!NT_SUCCESS(status)) *key = nullptr;
  ZwClose(hardwareKey);
  return status;
}
