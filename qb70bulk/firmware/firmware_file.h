// Firmware files: a 128-byte header and the payload, plain ("FWFG") or with
// an enciphered payload ("FZFG"). Reading a file named by an update request,
// recognising it, deciphering it, checking its whole-file checksum, and
// telling which microcontroller a file for the two-microcontroller product
// addresses. What the payload means is the update procedures' business.
//
// The file is opened in the requester's own thread, with the requester's
// access rights (OpenFirmwareFileForRequester); the handle travels with the
// request and the operations here read through it from offset 0. The one who
// opened it closes it when the request ends.
#pragma once

#include <cstddef>

#include "core/device_context.h"
#include "update_results.h"

inline constexpr ULONG QB70_FIRMWARE_HEADER_SIZE = 128;
inline constexpr ULONG QB70_FIRMWARE_PATH_UNITS = 254;  // units of the path that are used

#pragma pack(push, 1)
// The header, little-endian. Bytes the driver does not interpret are kept
// as they come.
struct QB70_FIRMWARE_HEADER {
  UCHAR Signature[4];      // 0: "FWFG" plain, "FZFG" enciphered payload
  ULONG Unused004;         // 4
  ULONG ZeroField;         // 8: must be 0
  UCHAR Unused00C[64];     // 12
  ULONG FamilyCode;        // 76
  ULONG ImageChecksum;     // 80: what the update stores in the device's checksum place
  ULONG Unused054[2];      // 84
  ULONG MinimumVersion;    // 92
  UCHAR McuTag[4];         // 96: "PIC ", "PICM", "LM4F", ...
  ULONG TargetCode;        // 100
  ULONG Version;           // 104
  UCHAR CipherA[4];        // 108: low 8 bits of their sum: keystream values skipped
  UCHAR CipherB[4];        // 112: their sum: start of the rotation schedule
  ULONG LoadAddress;       // 116
  ULONG Unused078;         // 120
  ULONG FileChecksum;      // 124: makes the 32-bit word sum of the whole file 0
};

// The input record of an update request (560 bytes).
struct QB70_UPDATE_REQUEST {
  WCHAR Path[255];         // 0: UTF-16, NUL-terminated; at most 254 units are used
  UCHAR VerifyOnly;        // 510
  UCHAR Unused1FF[9];      // 511
  ULONG64 RestartOnly;     // 520
  UCHAR Unused210[32];     // 528
};
#pragma pack(pop)

static_assert(sizeof(QB70_FIRMWARE_HEADER) == QB70_FIRMWARE_HEADER_SIZE);
static_assert(offsetof(QB70_FIRMWARE_HEADER, ZeroField) == 8);
static_assert(offsetof(QB70_FIRMWARE_HEADER, FamilyCode) == 76);
static_assert(offsetof(QB70_FIRMWARE_HEADER, ImageChecksum) == 80);
static_assert(offsetof(QB70_FIRMWARE_HEADER, MinimumVersion) == 92);
static_assert(offsetof(QB70_FIRMWARE_HEADER, McuTag) == 96);
static_assert(offsetof(QB70_FIRMWARE_HEADER, TargetCode) == 100);
static_assert(offsetof(QB70_FIRMWARE_HEADER, Version) == 104);
static_assert(offsetof(QB70_FIRMWARE_HEADER, CipherA) == 108);
static_assert(offsetof(QB70_FIRMWARE_HEADER, CipherB) == 112);
static_assert(offsetof(QB70_FIRMWARE_HEADER, LoadAddress) == 116);
static_assert(offsetof(QB70_FIRMWARE_HEADER, FileChecksum) == 124);
static_assert(sizeof(QB70_UPDATE_REQUEST) == 560);
static_assert(offsetof(QB70_UPDATE_REQUEST, VerifyOnly) == 510);
static_assert(offsetof(QB70_UPDATE_REQUEST, RestartOnly) == 520);

// The file an update request names, as opened for the requester: the handle,
// or the status its open failed with (Handle then null).
struct QB70_FIRMWARE_FILE {
  HANDLE Handle;
  NTSTATUS OpenStatus;
};

// Opens the request's path in the calling (the requester's) thread, checked
// against the requester's rights: read access, shared for reading, an
// existing file that is not a directory, a kernel handle. The path is cut at
// 254 units in the request itself. Never fails: a failed open is recorded.
void OpenFirmwareFileForRequester(QB70_UPDATE_REQUEST* request, QB70_FIRMWARE_FILE* file);
// Closes the handle (if any); safe to call twice.
void CloseFirmwareFile(QB70_FIRMWARE_FILE* file);

// The largest file a device takes: its flash (from ReadLow) plus the header,
// and the extra area when its layout has one.
ULONG64 FirmwareFileSizeLimit(const BASIC_CAPS& caps);

// Reads the whole file into a new pool block (the caller frees it with
// ExFreePool). An empty file gives success with no block and size 0.
NTSTATUS ReadBulkFile(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, UCHAR** fileBuffer, ULONG* fileSize,
                      ULONG* resultCode);
// Copies the header to `header`, tells whether the file is recognised and
// deciphers an enciphered file in place (the header then reads "FWFG").
NTSTATUS ParseBulkFile(WDFDEVICE device, UCHAR* fileBuffer, ULONG fileSize, QB70_FIRMWARE_HEADER* header,
                       BOOLEAN* recognised, ULONG* resultCode);
// Deciphers an "FZFG" file in place and rewrites its checksum field so the
// plain file sums to 0.
NTSTATUS DecryptFirmwareData(WDFDEVICE device, UCHAR* fileBuffer, ULONG fileSize, ULONG* resultCode);
// The additive whole-file checksum: the 32-bit little-endian words of the
// file, a last partial word padded with zero bytes, must sum to 0.
NTSTATUS CheckFileCRC(const UCHAR* fileBuffer, ULONG fileSize);
// For the two-microcontroller product: which microcontroller (0 or 1) the
// file's header addresses. Other products: 0, result code untouched.
void GetMCUNumberFromFileHeader(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, ULONG* mcuNumber,
                                ULONG* resultCode);
