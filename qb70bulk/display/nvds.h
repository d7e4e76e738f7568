// The display chip's non-volatile data store (NVDS): NvdsSize bytes holding a
// 4-byte header, then tagged records, then free space (FillByte):
//   record: tag, status (0x06 for records the driver writes), 16-bit LE data
//           length, data padded with FillByte to the padded length
// The padded length of a length is 0 for 0, TagAlignment up to 4, else the
// length rounded up to a multiple of TagAlignment.
//
// The record chain: records from offset 4, one after another, up to the end
// of the image, a header whose tag byte is FillByte (the chain's end), or a
// malformed record (length 0; padded length 0, below the length or not a
// multiple of TagAlignment; data running past the image). Lookups, the tail
// and validation all follow this one chain.
//
// The whole store is read in chunks, erased, and written back block by block;
// a tagged record is read, written or erased by editing a copy of the whole
// image and writing all of it back. Every operation reports a status and a
// result code (display_results.h).
#pragma once

#include <cstddef>

#include "core/device_context.h"
#include "display_results.h"

#pragma pack(push, 1)
// What an NVDS operation takes from its caller.
struct BTDisplayQNOpParams {
  ULONG UartFreqMHz;  // link parameters
  ULONG InitialBaud;
  ULONG TargetBaud;
  ULONG Attempts;      // read attempts
  ULONG RetryDelayMs;  // pause after a short read
  ULONG PostDelayMs;   // pause after a complete read
  UCHAR SkipValidation;
  UCHAR Unused25[3];
  ULONG DumpToFile;
};
// The tagged read: the operation's parameters and the tag.
struct BTDisplayQNTagParams {
  BTDisplayQNOpParams Op;
  UCHAR Tag;
  UCHAR Unused33[3];
};
struct BTDisplayQNTagWriteParams {
  BTDisplayQNOpParams Op;  // the read of the current image
  UCHAR Tag;
  UCHAR Data[256];  // the first DataLength bytes are the new data
  UCHAR Unused289;
  USHORT DataLength;  // 1..256
  ULONG WriteAttempts;
  ULONG WriteRetryDelayMs;
  ULONG WriteBlockDelayMs;
  ULONG WriteBlockPostDelayMs;
  ULONG DumpWriteImage;
  UCHAR SkipValidationBefore;
  UCHAR SkipValidationAfter;
  UCHAR Unused314[2];
};
struct BTDisplayQNTagEraseParams {
  BTDisplayQNOpParams Op;  // SkipValidation governs both validations
  UCHAR Tag;
  UCHAR Unused33[3];
  ULONG WriteAttempts;
  ULONG WriteRetryDelayMs;
  ULONG WriteBlockDelayMs;
  ULONG WriteBlockPostDelayMs;
  ULONG DumpEraseImage;
};
#pragma pack(pop)
static_assert(sizeof(BTDisplayQNOpParams) == 32 && offsetof(BTDisplayQNOpParams, SkipValidation) == 24 &&
              offsetof(BTDisplayQNOpParams, DumpToFile) == 28);
static_assert(sizeof(BTDisplayQNTagParams) == 36 && offsetof(BTDisplayQNTagParams, Tag) == 32);
static_assert(sizeof(BTDisplayQNTagWriteParams) == 316 && offsetof(BTDisplayQNTagWriteParams, Data) == 33 &&
              offsetof(BTDisplayQNTagWriteParams, DataLength) == 290 &&
              offsetof(BTDisplayQNTagWriteParams, WriteAttempts) == 292 &&
              offsetof(BTDisplayQNTagWriteParams, DumpWriteImage) == 308 &&
              offsetof(BTDisplayQNTagWriteParams, SkipValidationBefore) == 312);
static_assert(sizeof(BTDisplayQNTagEraseParams) == 56 && offsetof(BTDisplayQNTagEraseParams, WriteAttempts) == 36 &&
              offsetof(BTDisplayQNTagEraseParams, DumpEraseImage) == 52);

inline constexpr UCHAR BTDISPLAY_RECORD_WRITTEN = 0x06;  // status byte of records the driver writes
inline constexpr ULONG BTDISPLAY_NVDS_HEADER = 4;
inline constexpr ULONG BTDISPLAY_RECORD_HEADER = 4;
inline constexpr ULONG BTDISPLAY_MAX_TAG_DATA = 256;
inline constexpr ULONG BTDISPLAY_MAX_TAGGED_ATTEMPTS = 100;
inline constexpr ULONG BTDISPLAY_READ_BUDGET_MS = 1000;
inline constexpr ULONG BTDISPLAY_READ_CHUNK_TIMEOUT_MS = 200;
inline constexpr ULONG BTDISPLAY_BLOCK_WRITE_TIMEOUT_MS = 500;
inline constexpr ULONG BTDISPLAY_STORE_ERASE_TIMEOUT_MS = 500;

// ---------------------------------------------------------------- whole image

// One read of the whole store. `*image` receives a new buffer of NvdsSize
// bytes that the caller frees (ExFreePoolWithTag, QB70_POOL_TAG); with
// `imageSize` 0 only NvdsSize is reported in `imageLength`.
NTSTATUS BTDisplayQNReadNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, BOOLEAN connect,
                             BOOLEAN disconnect, BOOLEAN skipValidation, BOOLEAN dumpToFile, UCHAR** image,
                             ULONG imageSize, ULONG* imageLength, ULONG* resultCode);
// The read proper, on a link that is up, into `destination`.
NTSTATUS BTDisplayQNReadNVDSPostConnectSetup(WDFDEVICE device, BOOLEAN skipValidation, BOOLEAN dumpToFile, UCHAR* tx,
                                             ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected, ULONG expectedSize,
                                             UCHAR* destination, ULONG destinationSize, ULONG* bytesRead,
                                             ULONG* resultCode);
// The read with the attempts and delays of `params`. A read that ends
// without an image (every attempt short, or no attempt) reports 0x400033.
NTSTATUS BTDisplayQNReadNVDSWithRetryDelays(WDFDEVICE device, const BTDisplayQNOpParams* params, BOOLEAN connect,
                                            BOOLEAN disconnect, UCHAR** image, ULONG imageSize, ULONG* imageLength,
                                            ULONG* resultCode);
// One erase of the store; the link is left up.
NTSTATUS BTDisplayQNEraseNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, BOOLEAN connect,
                              ULONG timeoutMs, ULONG* resultCode);
// Erase with attempts; the link is taken down at the end.
NTSTATUS BTDisplayQNEraseNVDSWithRetryDelays(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                                             ULONG attempts, ULONG timeoutMs, ULONG* resultCode);
// One write-block command (4 to NvdsWriteBlock bytes, a multiple of 4) at the
// chip's current address. A failed block leaves the link reconnected.
NTSTATUS BTDisplayQNWriteData(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud, ULONG timeoutMs,
                              ULONG postDelayMs, const UCHAR* data, ULONG length, ULONG* bytesWritten,
                              ULONG* resultCode);
// Writes a whole image, block by block, onto an erased store.
NTSTATUS BTDisplayQNWriteNVDS(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                              ULONG failDelayMs, ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image,
                              ULONG length, ULONG* bytesWritten, ULONG* resultCode);
// Erase and write with attempts.
NTSTATUS BTDisplayQNWriteNVDSWithRetryDelays(WDFDEVICE device, ULONG uartFreqMHz, ULONG initialBaud, ULONG targetBaud,
                                             BOOLEAN connect, BOOLEAN disconnect, ULONG attempts, ULONG retryDelayMs,
                                             ULONG blockDelayMs, ULONG blockPostDelayMs, const UCHAR* image,
                                             ULONG length, ULONG* bytesWritten, ULONG* resultCode);

// ---------------------------------------------------------------- images (no traffic)

ULONG GetRoundedValidTagDataLen(WDFDEVICE device, ULONG length);
// Finds `tag` on the record chain; the outputs (each optional) are 0 when it
// is not there. `recordOffset` is the offset of the record's header.
BOOLEAN IsTaggedDataPresent(WDFDEVICE device, const UCHAR* image, ULONG size, UCHAR tag, ULONG* length,
                            ULONG* paddedLength, ULONG* recordOffset);
// Where free space starts: past the last byte that is not FillByte (rounded
// up to TagAlignment) but never inside the record chain. False for an erased
// store. `full` when no free space is left.
BOOLEAN AcquireNVDSTagDataTailPtr(WDFDEVICE device, const UCHAR* image, ULONG size, ULONG* tail, BOOLEAN* full);
// A valid image has a tail, every required tag (1 to 5, 11 to 19) and no
// malformed record; stray bytes in its free space are set back to FillByte.
BOOLEAN IsNVDSSpaceValid(WDFDEVICE device, UCHAR* image, ULONG size);
// Takes tag `params->Tag` out of an image already in memory.
NTSTATUS BTDisplayQNReadTaggedDataFromNVDSFile(WDFDEVICE device, const UCHAR* image, ULONG size,
                                               const BTDisplayQNTagParams* params, UCHAR* destination,
                                               ULONG destinationSize, ULONG* dataLength, ULONG* resultCode);

// ---------------------------------------------------------------- tagged records

// Reads the store and takes one tag out of it; with `destinationSize` 0 only
// the tag's length is reported. Past its argument checks the status is
// success: the result code tells the outcome.
NTSTATUS BTDisplayQNReadTaggedDataFromNVDS(WDFDEVICE device, const BTDisplayQNTagParams* params, UCHAR* destination,
                                           ULONG destinationSize, ULONG* dataLength, USHORT* imageCrc,
                                           ULONG* resultCode);
// Adds or replaces one tag (read, edit, erase and write back). Past its
// argument checks the status is success: the result code tells the outcome.
// When every write attempt fails after the store was erased, the image read
// is written back.
NTSTATUS BTDisplayQNWriteTaggedDataToNVDS(WDFDEVICE device, BTDisplayQNTagWriteParams* writeParams, BOOLEAN connect,
                                          BOOLEAN disconnect, BOOLEAN skipValidationBefore, BOOLEAN skipValidationAfter,
                                          ULONG* bytesWritten, ULONG* resultCode, USHORT* imageCrc);
// Removes one tag; failures are returned as statuses too. The link is taken
// down at the end.
NTSTATUS BTDisplayQNEraseTaggedDataFromNVDS(WDFDEVICE device, const BTDisplayQNTagEraseParams* eraseParams,
                                            ULONG* erasedLength, ULONG* resultCode);
