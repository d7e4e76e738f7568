// Firmware data written into a vendor-protocol product's flash sector by
// sector, through the running firmware's own programming exchange: request
// 13 opens a write at an address, the data follow on the bulk OUT pipe, the
// device answers every packet it has programmed with a progress report, and
// request 1 closes the write. On a product with several microcontrollers the
// write goes to one of them, selected for its duration.
//
// Both operations run on the sequential queue and hold the targeted capture
// (TargetedMutex) and a long-operation count for their whole duration, so no
// other capture user and no bulk-mode change can come between.
#pragma once

#include <cstddef>

#include "core/device_context.h"
#include "vendor_flash.h"

#pragma pack(push, 1)
// One sector to write (4104 bytes, little-endian).
struct QB70_SECTOR_RECORD {
  ULONG Address;                         // flash address of the sector
  UCHAR Data[QB70_SECTOR_RECORD_DATA];   // only the first Length bytes are used
  ULONG Length;
};
#pragma pack(pop)
static_assert(sizeof(QB70_SECTOR_RECORD) == 4104 && offsetof(QB70_SECTOR_RECORD, Length) == 4100);

// The most data one section write takes: the largest flash of any product.
inline constexpr ULONG QB70_SECTION_WRITE_MAX_BYTES = 0x100000;

// Writes exactly one sector (Length must be the sector size, the address a
// multiple of it, inside the writable flash). `bytesWritten` reports the
// bytes taken as written; a sector whose progress reports did not all come
// fails with STATUS_UNSUCCESSFUL. `kind` is not used.
NTSTATUS WriteBulkSector(WDFDEVICE device, ULONG mcuIndex, ULONG kind, const QB70_SECTOR_RECORD* record,
                         ULONG* bytesWritten);
// Writes `length` bytes (whole sectors) from a sector-aligned address,
// sector after sector; stops at the first sector that fails. `bytesWritten`
// counts the whole sectors written.
NTSTATUS WriteBulkSectionData(WDFDEVICE device, ULONG mcuIndex, ULONG address, const UCHAR* data, ULONG length,
                              ULONG* bytesWritten);
// A section write as a control request asks for it: `data` is the copy of
// the caller's `length` bytes (at most QB70_SECTION_WRITE_MAX_BYTES), made in
// the caller's context. The data are padded with 0xFF to whole sectors of
// the microcontroller written. STATUS_INVALID_DEVICE_STATE when the product
// has no layout record or no sector size.
NTSTATUS WriteSectionFromRequest(WDFDEVICE device, ULONG mcuIndex, ULONG address, const UCHAR* data, ULONG length,
                                 ULONG* bytesWritten);
