// Deciding the product type from the device's identity: from its hardware ids
// at add time, and from its device descriptor when the hardware is prepared.
#pragma once

#include "platform/kernel.h"
#include "platform/usb.h"

// Success when `pattern` occurs in `text` as a contiguous run of UTF-16 units.
NTSTATUS ParseSubString(PCUNICODE_STRING text, PCWSTR pattern);

// Walks the hardware-id list of the device in order; the first id that
// matches a row (vendor and product id both in upper case, or both in lower
// case), rows tried in table order, gives the product type. An id shorter
// than 2 characters, or the end of the list, ends the search unsuccessfully.
NTSTATUS QB70utils_determineProductType(PDEVICE_OBJECT physicalDeviceObject, ULONG* productType);

// The product type of a device descriptor; 0 when the vendor id is neither
// of the family's or the product id is unknown.
ULONG qb70utils_GetProductCodeBasedOnDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* deviceDescriptor);
