// The cipher of enciphered firmware files, from the deciphering side. Its
// constants are those of core/build_constants.h.
#pragma once

#include "platform/nt_types.h"

// Spare bytes the working copy of a file has past the file's own bytes.
inline constexpr ULONG QB70_CIPHER_WORK_SPARE = 4096;

// Deciphers an enciphered file image of `size` bytes (header plain, at
// least the header) held in `work`, which has QB70_CIPHER_WORK_SPARE bytes
// past the image for scratch and whose payload may be rewritten. Writes the
// header unchanged and the deciphered payload to `out`, and the word sum of
// that payload to `payloadSum` (as SumFirmwareFileWords counts it; the
// payload starts on a word). Returns the bytes written: `size`, or 0 when
// `out` is absent or smaller than `size`.
ULONG DecipherFirmwareImage(UCHAR* work, ULONG size, UCHAR* out, ULONG outCapacity, ULONG* payloadSum);

// The 32-bit sum of the little-endian words of `size` bytes, a last partial
// word taken as padded with zero bytes.
ULONG SumFirmwareFileWords(const UCHAR* buffer, ULONG size);
