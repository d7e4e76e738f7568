// Sizes the bootloader products' operations derive from the capability
// record, in 64-bit arithmetic so no record value can wrap them, and the
// block-by-block write of the writable flash they share.
#pragma once

#include "core/device_context.h"

// Bytes of flash from the lowest writable address to the top.
inline ULONG64 WritableFlashBytes(const BASIC_CAPS& caps) {
  return (static_cast<ULONG64>(caps.FlashHigh) - caps.FlashWriteLow + 1) * caps.FlashAddressUnit;
}

// Bytes of flash from the lowest readable address to the top.
inline ULONG64 ReadableFlashBytes(const BASIC_CAPS& caps) {
  return (static_cast<ULONG64>(caps.FlashHigh) - caps.FlashReadLow + 1) * caps.FlashAddressUnit;
}

// Bytes of the stored firmware checksum that are transferred (at most 4).
inline ULONG ChecksumTransferBytes(const BASIC_CAPS& caps) {
  return caps.ChecksumLength < 4 ? caps.ChecksumLength : 4;
}

// Writes `size` bytes to flash from WriteLow in blocks of MaxPayload (inside
// the bootloader): `data` runs on with the blocks, or, with `sameBlock`, the
// one block at `data` is written again and again. Returns the result code of
// a failed or short write (with the write's status in `status`), else 0.
ULONG WriteFlashBlocks(WDFDEVICE device, const UCHAR* data, ULONG64 size, bool sameBlock, NTSTATUS* status);
