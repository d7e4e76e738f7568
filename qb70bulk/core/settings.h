// Device settings: DWORD values under the driver's "Parameters" key, with
// their defaults. A value is taken when its data is 4 to 8 bytes long (its
// first 4 bytes, whatever its registry type); anything else leaves the default.
#pragma once

#include "device_context.h"

struct QB70_SETTING {
  PCWSTR Name;
  ULONG FDO_DATA::*Field;
  ULONG Default;
};

// The settings read when a device is added, in reading order.
extern const QB70_SETTING QB70_ADD_TIME_SETTINGS[];
extern const ULONG QB70_ADD_TIME_SETTING_COUNT;

// Sets every add-time setting of the context to its default.
void Qb70SetDefaultSettings(PFDO_DATA context);
// Reads every add-time setting; a key that cannot be opened leaves the defaults.
void Qb70ReadAddTimeSettings(WDFDEVICE device, PFDO_DATA context);

// Open ParametersKeyPath, query `valueName` into a 20-byte result and store
// its first 4 data bytes into `value` when the query succeeded with 4 or more
// data bytes; otherwise `value` stays. Return the open or query status.
NTSTATUS ReadRegistryDWORDValueInDeviceParameterKey(WDFDEVICE device, PCWSTR valueName, ULONG* value);
// The same with the result allocated from pool (STATUS_INSUFFICIENT_RESOURCES
// when it cannot be); the routine behind the control code that reads any
// value of the key.
NTSTATUS ReadRegGlobalParameterDword(WDFDEVICE device, PCWSTR valueName, ULONG* value);

// Opens (creates when missing) the "Parameters" subkey of the device's
// hardware key into `*key`, unless `*key` is already open.
NTSTATUS qb70utils_CreateDriverRegistryKeys(PDEVICE_OBJECT physicalDeviceObject, BASIC_CAPS* caps, HANDLE* key,
                                            PCUNICODE_STRING registryPath);
