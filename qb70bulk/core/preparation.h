// Hardware preparation's own helpers: the versions of every microcontroller,
// the extended capability record of the DFU products, and the number made
// of the serial-number string.
#pragma once

#include "device_context.h"

// Byte offsets of the extended capability record.
inline constexpr ULONG QB70_EXTENDED_CAPS_SERIAL_VALUE = 3280;

// Reads the bootloader and firmware versions into `caps` (and into the MCU
// entries the layout marks). Returns the main firmware query's status; the
// bootloader query's when that one failed.
NTSTATUS qb70utils_GetDeviceVersions(WDFDEVICE device, BASIC_CAPS* caps);

// Fills the extended capability record of a DFU product (types 24 and 25);
// STATUS_INVALID_PARAMETER for any other type.
NTSTATUS kxutils_GetDeviceCaps2(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* deviceDescriptor,
                                PDEVICE_OBJECT functionalDeviceObject, PDEVICE_OBJECT lowerDeviceObject,
                                ULONG productType, PCWSTR instanceString, ULONG flag, const BASIC_CAPS* caps,
                                UCHAR* extendedCaps);

// The number the serial-number string spells: the first four characters
// read as hexadecimal give the high 32 bits, the text from the fourth
// character on the low 32 bits. `readStatus` is the string read's status.
ULONG64 SerialNumberValueOf(NTSTATUS readStatus, const WCHAR* serialString, ULONG serialStringUnits);
