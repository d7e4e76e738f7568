// The whole flash of a vendor-protocol product, read back through the
// device's flash stream: after one request (71) the device sends its memory
// as memory packets (vendor_flash.h) on the bulk IN pipe; the targeted
// capture collects them and the read checks that every address arrived
// once and in range before it assembles the image.
#pragma once

#include "core/device_context.h"

// At most this many packets make one image.
inline constexpr ULONG QB70_MAX_STREAM_PACKETS = 8200;

// Reads the flash of microcontroller `mcuIndex` (products with several).
// Without `image` only `imageSize` is reported and nothing is sent. With it,
// the image (ReadLow to High and the extra area; bytes that did not arrive
// read SerialFillByte) goes to `*image`, which the caller frees with
// ExFreePool. `allowIncomplete` accepts a stream with missing or surplus
// packets; `bytesReceived` (optional) counts the data bytes placed;
// `firstCodeIsCode2` tells whether the first packet carried CaptureCode2.
// A failed read returns no image and an image size of 0. `reserved` is not
// used.
NTSTATUS ReadVortanDeviceMemorySpace(WDFDEVICE device, ULONG mcuIndex, ULONG reserved, BOOLEAN allowIncomplete,
                                     UCHAR** image, ULONG* imageSize, ULONG* bytesReceived,
                                     BOOLEAN* firstCodeIsCode2);

// The long-operation count of the vendor-protocol operations: taken under
// BulkModeMutex, so a bulk-mode change never slips between its test and
// the operation. With `checkMode`, a product that can leave bulk mode must
// be in it: the cached mode's query failure, or STATUS_INVALID_DEVICE_REQUEST
// when it is not 0 (nothing counted then).
NTSTATUS BeginVendorLongOperation(WDFDEVICE device, bool checkMode, ULONG* mode);
void EndVendorLongOperation(WDFDEVICE device);
