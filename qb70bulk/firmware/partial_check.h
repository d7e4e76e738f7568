// The small operations a writer of a vendor-protocol product's flash uses
// around the device's progress reports and the comparison of images. While
// the device programs, it sends a progress report for every chunk it has
// programmed; the targeted capture collects them in FilledList.
//
// A report's address lies ProgressChunkSize past the chunk it reports: its
// CaptureDataSize data bytes are what the flash holds from (address -
// ProgressChunkSize) on.
#pragma once

#include "core/device_context.h"

// What RunningPartialCheck returns when no report differs from the image.
inline constexpr ULONG QB70_PARTIAL_CHECK_ALL_CLEAR = 0xDEADFACE;

// Image kinds of a firmware file for these products.
inline constexpr ULONG QB70_IMAGE_BOOTLOADER = 1;
inline constexpr ULONG QB70_IMAGE_FULL = 2;
inline constexpr ULONG QB70_IMAGE_APPLICATION = 3;

// Drains the captured reports, counting each in `reportCount`, and compares
// each with `image` (the payload of an image of `kind`). Returns the flash
// address where the first differing report's chunk starts (the reports
// behind it stay captured, and `reportCount` is back at its value on entry),
// or the all-clear value. Without an image it only counts and returns the
// address of the last report in range (all-clear when none was).
ULONG RunningPartialCheck(WDFDEVICE device, ULONG mcuIndex, ULONG kind, const UCHAR* image, ULONG imageLength,
                          ULONG* reportCount);
// Lets late reports arrive (50 ms) and throws every captured one away.
void FlushPartialCheckQueue(WDFDEVICE device);
// Whether `length` bytes of the device's image at `deviceOffset` differ from
// the file's image at `imageOffset`. The device's side may reach up to
// `allowance` bytes past its image; bytes beyond the image count as the
// flash's fill byte (nothing is read past it).
NTSTATUS IsUpdateNeededForDeviceSector(WDFDEVICE device, ULONG length, const UCHAR* deviceImage, ULONG deviceOffset,
                                       ULONG deviceImageSize, const UCHAR* image, ULONG imageOffset,
                                       ULONG imageLength, ULONG allowance, BOOLEAN* needed);
// The file's additive checksum, on a zero-padded copy: STATUS_SUCCESS when
// the little-endian words sum to 0. `expected` is not used.
NTSTATUS CheckCRC(const UCHAR* buffer, ULONG length, ULONG expected);
