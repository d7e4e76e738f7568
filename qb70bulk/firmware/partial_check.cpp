/*
 * Checks a flash write in progress against the image being written, using the progress reports the
 * device sends on the bulk IN pipe, and decides per sector whether a write is needed.
 * RunningPartialCheck selects the microcontroller when there are several, takes the report range
 * for the image kind and drains the targeted capture's filled queue, judging each report through
 * ExamineReport. FlushPartialCheckQueue discards the reports left over.
 * IsUpdateNeededForDeviceSector compares a sector of the device's image with the new image and
 * treats bytes past the device image as erased flash. CheckCRC pads a buffer to whole 32-bit words
 * for CheckFileCRC.
 */
#include "partial_check.h"

#include "core/trace.h"
#include "device_info.h"
#include "firmware_file.h"
#include "transport/continuous_reader.h"
#include "vendor_flash.h"

namespace {

// Time given for late reports to land before the queue is drained.
constexpr ULONG kFlushSettleMs = 50;
// From this bootloader version on, the device's reports are only counted.
constexpr ULONG kReportsNotComparedFromBootloader = 8;

// The addresses reports of an image kind may carry: [base, end).
struct REPORT_RANGE {
  ULONG Base;
  ULONG End;
};

// Unknown kinds return false. For example, ReadLow 0, WriteLow 0x1000, High 0x7FFF and no extra
// area give application [0x1000, 0x8000), full [0, 0x8000) and bootloader [0, 0x1000).
bool RangeOfKind(const QB70_MCU_FLASH& f, ULONG kind, REPORT_RANGE* range) {
  const auto extra = static_cast<ULONG>(Qb70ExtraAreaBytes(f));
  switch (kind) {
    case QB70_IMAGE_APPLICATION:
      *range = {f.WriteLow, f.High + extra + 1};
      return true;
    case QB70_IMAGE_FULL:
      *range = {f.ReadLow, f.High + extra + 1};
      return true;
    case QB70_IMAGE_BOOTLOADER:
      *range = {f.ReadLow, f.WriteLow + extra};
      return true;
    default:
      return false;
  }
}

enum class REPORT_VERDICT { Skipped, Matches, Differs };

// One captured report against the image (or, without one, noted as the
// last address in range). Reports too short for their layout, of another
// code, outside the range, or whose chunk lies outside the image are skipped.
REPORT_VERDICT ExamineReport(const QB70_MCU_FLASH& f, ULONG progressCode, const REPORT_RANGE& range,
                             const BULK_BUFFER_ENTRY& entry, const UCHAR* image, ULONG imageLength, ULONG* address) {
  const UCHAR* packet = entry.Buffer;
  // The length test runs first, so the code byte is only read from a packet long enough. Entries
  // without a buffer never reach here.
  if (entry.ReceivedLength < Qb70CapturePacketBytes(f) || packet[0] != progressCode) return REPORT_VERDICT::Skipped;
  *address = Qb70CaptureAddress(f, packet);
  // A report of address 0 is never used.
  if (*address == 0 || *address - range.Base > range.End - f.CaptureDataSize) return REPORT_VERDICT::Skipped;
  if (image == nullptr) return REPORT_VERDICT::Matches;
  // A report at address A is compared with the image at A − Base − ProgressChunkSize. For example,
  // Base 0x1000, chunk 0x400 and A 0x1800 give offset 0x400.
  const ULONG64 chunkStart = static_cast<ULONG64>(range.Base) + f.ProgressChunkSize;
  if (*address < chunkStart) return REPORT_VERDICT::Skipped;
  const ULONG64 offset = *address - chunkStart;
  // 64-bit, so the end test cannot wrap.
  if (offset + f.CaptureDataSize > imageLength) return REPORT_VERDICT::Skipped;
  const UCHAR* data = packet + Qb70CaptureDataOffset(f);
  return RtlCompareMemory(data, image + offset, f.CaptureDataSize) == f.CaptureDataSize ? REPORT_VERDICT::Matches
                                                                                         : REPORT_VERDICT::Differs;
}

}  // namespace

ULONG RunningPartialCheck(WDFDEVICE device, ULONG mcuIndex, ULONG kind, const UCHAR* image, ULONG imageLength,
                          ULONG* reportCount) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  // Kept so that a difference can roll the count back.
  const ULONG countOnEntry = *reportCount;
  bool selected = false;
  if (caps.ExtraMcuCount != 0) {
    ULONG previous = 0;
    // A failed selection returns the same value as a clean check.
    if (mcuIndex > caps.ExtraMcuCount || !NT_SUCCESS(SetCurrentMCUAndAddRef(device, mcuIndex, &previous)))
      return QB70_PARTIAL_CHECK_ALL_CLEAR;
    selected = true;
  }
  ULONG result = QB70_PARTIAL_CHECK_ALL_CLEAR;
  QB70_MCU_FLASH flash;
  REPORT_RANGE range;
  if (Qb70McuFlashOf(caps, mcuIndex, &flash) && RangeOfKind(flash, kind, &range)) {
    const ULONG progressCode = caps.DeviceLayout->ProgressCode;
    // From version 8 on, every entry, even one without a buffer, is counted and none is compared,
    // so the result stays all-clear.
    const bool onlyCount = caps.MainBootloaderVersion >= kReportsNotComparedFromBootloader;
    ULONG last = QB70_PARTIAL_CHECK_ALL_CLEAR;
    while (BULK_BUFFER_ENTRY* entry = TakeFilledEntry(context)) {
      // In compare mode, an entry without a buffer is returned uncounted.
      if (entry->Buffer == nullptr && !onlyCount) {
        ReturnReadyEntry(context, entry);
        continue;
      }
      ++*reportCount;
      ULONG address = 0;
      const REPORT_VERDICT verdict = onlyCount ? REPORT_VERDICT::Skipped
                                               : ExamineReport(flash, progressCode, range, *entry, image,
                                                               imageLength, &address);
      ReturnReadyEntry(context, entry);
      // Without an image, the result is the address of the last in-range report.
      if (verdict == REPORT_VERDICT::Matches && image == nullptr) last = address;
      if (verdict == REPORT_VERDICT::Differs) {
        // The result is the report's address less one chunk. The count returns to its entry value,
        // and the loop stops with later reports still queued.
        result = address - flash.ProgressChunkSize;
        *reportCount = countOnEntry;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "progress report differs from the image at 0x%x", result);
        break;
      }
    }
    // With an image and no difference, `last` is never set, so the result stays all-clear.
    if (result == QB70_PARTIAL_CHECK_ALL_CLEAR) result = last;
  }
  if (selected) ReleaseCurrentMCU(device, mcuIndex);
  return result;
}

void FlushPartialCheckQueue(WDFDEVICE device) {
  Qb70DelayMs(kFlushSettleMs);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
}

NTSTATUS IsUpdateNeededForDeviceSector(WDFDEVICE device, ULONG length, const UCHAR* deviceImage, ULONG deviceOffset,
                                       ULONG deviceImageSize, const UCHAR* image, ULONG imageOffset,
                                       ULONG imageLength, ULONG allowance, BOOLEAN* needed) {
  const ULONG64 deviceEnd = static_cast<ULONG64>(deviceOffset) + length;
  // The device-side sector may run up to `allowance` bytes past the end of the device image.
  if (deviceEnd > static_cast<ULONG64>(deviceImageSize) + allowance) return STATUS_INVALID_PARAMETER;
  if (static_cast<ULONG64>(imageOffset) + length > imageLength) return STATUS_INVALID_PARAMETER;
  // The part of the sector inside the device's image is compared as read;
  // the part past its end holds erased flash.
  const ULONG inside = deviceOffset >= deviceImageSize ? 0
                       : deviceEnd <= deviceImageSize  ? length
                                                       : deviceImageSize - deviceOffset;
  // For example, device image size 0x1000, offset 0xF00 and length 0x200 give inside 0x100. The
  // other 0x100 bytes of the new image must all be the fill byte.
  bool differs = inside != 0 && RtlCompareMemory(deviceImage + deviceOffset, image + imageOffset, inside) != inside;
  const UCHAR fill = FdoGetData(device)->BasicCaps.FlashFillByte;
  // Stops at the first byte that is not the fill byte.
  for (ULONG i = inside; i < length && !differs; ++i) differs = image[imageOffset + i] != fill;
  *needed = differs ? TRUE : FALSE;
  return STATUS_SUCCESS;
}

NTSTATUS CheckCRC(const UCHAR* buffer, ULONG length, ULONG /*expected*/) {
  // Rounds up to a whole number of words: length 5 becomes 8, and length 0 stays 0, which is
  // rejected.
  const ULONG64 rounded = (static_cast<ULONG64>(length) + 3) & ~ULONG64{3};
  if (rounded == 0) return STATUS_INVALID_DEVICE_STATE;
  // A length within three bytes of 4 GB rounds past ULONG.
  if (rounded > 0xFFFFFFFFull) return STATUS_INSUFF_SERVER_RESOURCES;
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, rounded, QB70_POOL_TAG));
  if (copy == nullptr) return STATUS_INSUFF_SERVER_RESOURCES;
  RtlZeroMemory(copy, rounded);
  // The padding bytes stay zero.
  RtlCopyMemory(copy, buffer, length);
  const NTSTATUS status = CheckFileCRC(copy, static_cast<ULONG>(rounded));
  ExFreePoolWithTag(copy, QB70_POOL_TAG);
  // Any CheckFileCRC failure is reported as an invalid parameter; `expected` is not used.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
