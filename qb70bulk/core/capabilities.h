// The capability records of a device: built from its product type when the
// hardware is prepared, and released with the hardware.
#pragma once

#include "device_context.h"

// Builds `caps` (zeroed first) for `productType` and allocates, zeroes and
// fills the DEVICE_LAYOUT and AUX_STATE records it refers to. The instance
// string is copied with at most 127 characters including its NUL. For the
// display product the display-link settings are read from the driver's
// Parameters key. Returns STATUS_INSUFFICIENT_RESOURCES when a record cannot
// be allocated, the copy's status when the instance string is missing or too
// long, STATUS_UNSUCCESSFUL for a product type outside 1..28.
// Whatever was allocated stays referenced by `caps`, on failure too: the
// caller releases both with qb70utils_FreeDeviceCaps, and must have done so
// for the records of a previous build before calling again.
NTSTATUS qb70utils_GetBasicDeviceCaps(WDFDEVICE device, const USB_DEVICE_DESCRIPTOR* deviceDescriptor,
                                      ULONG productType, PCWSTR instanceString, ULONG inMaxPacketSize,
                                      ULONG outMaxPacketSize, BASIC_CAPS* caps);

// Frees the DEVICE_LAYOUT and AUX_STATE records of `caps` (each only when
// present) and clears both references.
void qb70utils_FreeDeviceCaps(BASIC_CAPS* caps);
