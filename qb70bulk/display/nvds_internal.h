// What the NVDS routines share among themselves: the record chain, and the
// erase-and-write with attempts that also tells whether the store was erased.
#pragma once

#include "core/device_context.h"

namespace btdisplay {

struct NvdsRecord {
  ULONG Offset;  // of the record's header
  UCHAR Tag;
  UCHAR Status;
  ULONG Length;  // data bytes
  ULONG Padded;  // data bytes with their padding
};

enum class NvdsChainEnd {
  ImageEnd,   // the records fill the image to its end
  FillTag,    // a header whose tag byte is FillByte: free space from here
  Malformed,  // a record that cannot be one
};

struct NvdsChain {
  ULONG End;  // where the chain stopped (the found record, when Found)
  NvdsChainEnd Why;
  bool Found;
};

inline bool GeometryUsable(const AUX_STATE& aux) { return aux.NvdsSize != 0 && aux.NvdsReadChunk != 0; }
// An image buffer of the driver's pool, and its release (null is fine).
UCHAR* AllocateImage(ULONG size);
void FreeImage(UCHAR* image);

ULONG RoundUp(const AUX_STATE& aux, ULONG length);
ULONG PaddedLength(const AUX_STATE& aux, ULONG length);
// The record at `offset` when it is well formed.
bool ReadRecordAt(const AUX_STATE& aux, const UCHAR* image, ULONG size, ULONG offset, NvdsRecord* record);
// Walks the chain from offset 4; stops at the first record with `wantedTag`
// when `found` is given.
NvdsChain WalkChain(const AUX_STATE& aux, const UCHAR* image, ULONG size, UCHAR wantedTag, NvdsRecord* found);
// The tail: past the last byte that is not FillByte, rounded up to
// TagAlignment, and never before the chain's end. False for an erased image.
// `full`: the image's last byte is in use.
bool FindTail(const AUX_STATE& aux, const UCHAR* image, ULONG size, ULONG* tail, bool* full);

// BTDisplayQNWriteNVDSWithRetryDelays; `erased` tells whether any attempt
// erased the store (so a failure may have left it blank).
NTSTATUS WriteNvdsWithAttempts(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                               BOOLEAN connect, BOOLEAN disconnect, ULONG attempts, ULONG retryDelayMs,
                               ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image, ULONG length,
                               ULONG* bytesWritten, ULONG* resultCode, bool* erased);

}  // namespace btdisplay
