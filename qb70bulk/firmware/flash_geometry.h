// Sizes the bootloader products' operations derive from the capability
// record, in 64-bit arithmetic so no record value can wrap them.
#pragma once

#include "core/capability_records.h"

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
