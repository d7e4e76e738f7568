/*
 * Writes caller data into a device's flash one sector at a time, through the device's programming
 * exchange, and counts the progress reports that each bulk packet produces.
 * WriteSectionFromRequest pads the data with 0xFF to whole sectors of the chosen microcontroller.
 * It then hands the data to WriteBulkSectionData, which copies each sector into a pool-allocated
 * record and calls WriteBulkSector once per sector. Each of these two writers wraps its work in
 * BeginWrite/EndWrite, so WriteBulkSector runs inside the section's hold and takes a hold of its
 * own. WriteOneSector opens the flash write and arms the targeted capture of progress reports,
 * then sends the sector through SendSector. Afterwards it disarms and drains the capture and
 * closes the write. It fails the sector when the report count is not the packet count.
 */
#include "sector_write.h"

#include "bulk_protocol.h"
#include "core/trace.h"
#include "device_info.h"
#include "memory_space_read.h"
#include "partial_check.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"
#include "vendor_write.h"

namespace {

// The slice AwaitReports waits on TargetedDataEvent before draining and counting the captured
// reports again.
constexpr ULONG kReportWaitMs = 50;
// How long the write waits for the report of one packet, and at the end
// for the reports still missing.
constexpr ULONG kReportPatienceMs = 1000;
// Fills the tail of a section that WriteSectionFromRequest pads up to whole sectors.
constexpr UCHAR kSectionPadByte = 0xFF;
// Timeout of the request that opens the flash write for one sector.
constexpr ULONG kSectorRequestTimeoutMs = 500;

// What a sector write holds while it runs: the long-operation count, the
// targeted capture and, on products with several microcontrollers, the
// selection of the one written.
struct WRITE_HOLD {
  // Set only after SetCurrentMCUAndAddRef succeeded, so EndWrite releases the microcontroller
  // exactly when it was selected.
  bool Selected = false;
  bool Skip = false;  // no such microcontroller: nothing to write
  // Filled by Qb70McuFlashOf for mcuIndex; the writers take the sector size and the write window
  // from it.
  QB70_MCU_FLASH Flash{};
};

// Takes the long-operation count and TargetedMutex before anything can fail, so EndWrite must run
// on every path, including failure and Skip. The index check is greater-than: with one extra
// microcontroller, indexes 0 and 1 are written and 2 is skipped.
NTSTATUS BeginWrite(WDFDEVICE device, ULONG mcuIndex, WRITE_HOLD* hold) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  ULONG mode = 0;
  BeginVendorLongOperation(device, false, &mode);
  Qb70LockMutex(&context->TargetedMutex);
  if (caps.ExtraMcuCount != 0) {
    if (mcuIndex > caps.ExtraMcuCount) {
      hold->Skip = true;
      return STATUS_SUCCESS;
    }
    ULONG previous = 0;
    const NTSTATUS status = SetCurrentMCUAndAddRef(device, mcuIndex, &previous);
    if (!NT_SUCCESS(status)) return status;
    hold->Selected = true;
  }
  // A failure here leaves Selected true, so EndWrite still releases the selection.
  return Qb70McuFlashOf(caps, mcuIndex, &hold->Flash) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

void EndWrite(WDFDEVICE device, ULONG mcuIndex, const WRITE_HOLD& hold) {
  PFDO_DATA context = FdoGetData(device);
  if (hold.Selected) ReleaseCurrentMCU(device, mcuIndex);
  Qb70UnlockMutex(&context->TargetedMutex);
  EndVendorLongOperation(device);
}

// A zero size would divide by zero in the callers' modulo checks, and a larger one would not fit
// the record's Data buffer.
NTSTATUS CheckSectorSize(const QB70_MCU_FLASH& f) {
  return f.UpdateSectorSize == 0 || f.UpdateSectorSize > QB70_SECTOR_RECORD_DATA ? STATUS_INVALID_DEVICE_STATE
                                                                                 : STATUS_SUCCESS;
}

// Waits, 50 ms at a time, counting the reports that came, until the count
// is no longer `before`, or, with `untilAll`, until it is `packets`; at most
// the patience from `since`.
void AwaitReports(WDFDEVICE device, ULONG mcuIndex, ULONG* count, ULONG before, bool untilAll, ULONG packets,
                  ULONG64 since) {
  PFDO_DATA context = FdoGetData(device);
  for (;;) {
    // With untilAll the test is equality, so a count that overshoots `packets` keeps waiting until
    // patience runs out.
    const bool done = untilAll ? *count == packets : *count != before;
    // Patience runs from `since`, so in the per-packet wait the send time counts against it: a
    // packet that took 300 ms to send leaves 700 ms for its report.
    if (done || Qb70NowMs() - since >= kReportPatienceMs) return;
    Qb70WaitMs(&context->TargetedDataEvent, kReportWaitMs);
    // Without an image this call only adds the drained reports to `count`.
    RunningPartialCheck(device, mcuIndex, QB70_IMAGE_APPLICATION, nullptr, 0, count);
  }
}

// Sends the sector and counts its progress reports; `bytesWritten` as the
// sending left it.
ULONG SendSector(WDFDEVICE device, ULONG mcuIndex, const QB70_MCU_FLASH& f, const QB70_SECTOR_RECORD& record,
                 ULONG* bytesWritten) {
  PFDO_DATA context = FdoGetData(device);
  const ULONG packetSize = context->BulkOutMaxPacketSize;
  // Exact, because WriteOneSector has checked the length against the packet size: a 1024-byte
  // sector with 64-byte packets gives 16.
  const ULONG packets = record.Length / packetSize;
  const ULONG timeoutMs = packets * Qb70PacketTimeMs(f);
  ULONG count = 0;
  // With SendAllPackets the whole sector goes in one transfer, and reports are counted only by the
  // final wait. Otherwise each packet is followed by a wait for one more report.
  if (context->SendAllPackets != 0) {
    ULONG written = 0;
    const NTSTATUS status = FirmwareSendBulk(device, record.Data, record.Length, timeoutMs, &written);
    if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_SEND, "sector data: 0x%x", status);
    *bytesWritten = written;
  } else {
    for (ULONG i = 0; i < packets; ++i) {
      const ULONG64 sentAt = Qb70NowMs();
      // A failed packet is only traced, and the loop goes on to the next packet.
      const NTSTATUS status = FirmwareSendBulk(device, record.Data + i * packetSize, packetSize, timeoutMs, nullptr);
      if (!NT_SUCCESS(status)) TraceEvents(TRACE_LEVEL_WARNING, TRACE_SEND, "sector packet %u: 0x%x", i, status);
      *bytesWritten += packetSize;  // a lost packet shows as a missing report
      AwaitReports(device, mcuIndex, &count, count, false, packets, sentAt);
    }
  }
  // The final wait lasts until the count equals `packets`, or for up to 1000 ms from now.
  AwaitReports(device, mcuIndex, &count, count, true, packets, Qb70NowMs());
  return count;
}

NTSTATUS WriteOneSector(WDFDEVICE device, ULONG mcuIndex, const QB70_MCU_FLASH& f, const QB70_SECTOR_RECORD& record,
                        ULONG* bytesWritten) {
  PFDO_DATA context = FdoGetData(device);
  const ULONG packetSize = context->BulkOutMaxPacketSize;
  NTSTATUS status = CheckSectorSize(f);
  if (!NT_SUCCESS(status)) return status;
  // The length must be exactly one sector, at an aligned address: with 0x400-byte sectors, 0x2400
  // passes and 0x2410 is refused.
  if (record.Length != f.UpdateSectorSize || record.Address % f.UpdateSectorSize != 0) return STATUS_INVALID_PARAMETER;
  if (packetSize == 0 || record.Length % packetSize != 0) return STATUS_INVALID_DEVICE_STATE;
  status = Qb70CheckWriteWindow(f, record.Address, record.Length);
  if (!NT_SUCCESS(status)) return status;

  status = Qb70OpenFlashWrite(device, record.Address, Qb70WideWriteAddress(f), kSectorRequestTimeoutMs);
  if (!NT_SUCCESS(status)) return status;
  // Empties the targeted buffers filled before the capture is armed, so earlier reports are not
  // counted for this sector.
  TransferAllFilledTargetedBulkBuffersToReadyList(device);
  SetTargetedCapture(context, static_cast<LONG>(context->BasicCaps.DeviceLayout->ProgressCode), 0, 1);
  const ULONG reports = SendSector(device, mcuIndex, f, record, bytesWritten);
  // The capture is disarmed first. The flush then waits 50 ms for late reports and drops them, and
  // the transfer leaves the buffers empty for the next capture user.
  SetTargetedCapture(context, 0, 0, 0);
  FlushPartialCheckQueue(device);
  TransferAllFilledTargetedBulkBuffersToReadyList(device);

  // The close status is returned only when every report came; a shortfall replaces it with
  // STATUS_UNSUCCESSFUL.
  status = Qb70CloseFlashWrite(device);
  const ULONG packets = record.Length / packetSize;
  if (reports != packets) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "sector 0x%x: %u of %u progress reports", record.Address,
                reports, packets);
    status = STATUS_UNSUCCESSFUL;
    // Never more than was sent, even when the device reported twice.
    if (context->FailSectorNoInput != 0) *bytesWritten = (reports < packets ? reports : packets) * packetSize;
  }
  return status;
}

}  // namespace

// Clears the count first, so a skipped microcontroller returns success with 0 bytes.
NTSTATUS WriteBulkSector(WDFDEVICE device, ULONG mcuIndex, ULONG /*kind*/, const QB70_SECTOR_RECORD* record,
                         ULONG* bytesWritten) {
  *bytesWritten = 0;
  WRITE_HOLD hold;
  NTSTATUS status = BeginWrite(device, mcuIndex, &hold);
  if (NT_SUCCESS(status) && !hold.Skip) status = WriteOneSector(device, mcuIndex, hold.Flash, *record, bytesWritten);
  EndWrite(device, mcuIndex, hold);
  return status;
}

NTSTATUS WriteBulkSectionData(WDFDEVICE device, ULONG mcuIndex, ULONG address, const UCHAR* data, ULONG length,
                              ULONG* bytesWritten) {
  *bytesWritten = 0;
  WRITE_HOLD hold;
  NTSTATUS status = BeginWrite(device, mcuIndex, &hold);
  // The do/while(false) lets every break reach the free and EndWrite below.
  QB70_SECTOR_RECORD* record = nullptr;
  do {
    if (!NT_SUCCESS(status) || hold.Skip) break;
    const QB70_MCU_FLASH& f = hold.Flash;
    status = CheckSectorSize(f);
    if (!NT_SUCCESS(status)) break;
    // A zero length passes these checks and, if the window check accepts it, writes nothing and
    // succeeds.
    if (length % f.UpdateSectorSize != 0 || address % f.UpdateSectorSize != 0) {
      status = STATUS_INVALID_PARAMETER;
      break;
    }
    status = Qb70CheckWriteWindow(f, address, length);
    if (!NT_SUCCESS(status)) break;
    // The 4104-byte record comes from pool rather than the stack, and is reused for every sector.
    record = static_cast<QB70_SECTOR_RECORD*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof *record, QB70_POOL_TAG));
    if (record == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    for (ULONG done = 0; done < length; done += f.UpdateSectorSize) {
      // Zeroing clears the previous sector's leftovers and the Length field before the record is
      // refilled.
      RtlZeroMemory(record, sizeof *record);
      record->Address = address + done;
      RtlCopyMemory(record->Data, data + done, f.UpdateSectorSize);
      record->Length = f.UpdateSectorSize;
      ULONG written = 0;
      // WriteBulkSector ignores the kind argument.
      status = WriteBulkSector(device, mcuIndex, 3, record, &written);
      // A short sector stops the section even when its status is success, and it is not added to
      // bytesWritten.
      if (!NT_SUCCESS(status) || written != f.UpdateSectorSize) break;
      *bytesWritten += f.UpdateSectorSize;
    }
  } while (false);
  if (record != nullptr) ExFreePoolWithTag(record, QB70_POOL_TAG);
  EndWrite(device, mcuIndex, hold);
  return status;
}

NTSTATUS WriteSectionFromRequest(WDFDEVICE device, ULONG mcuIndex, ULONG address, const UCHAR* data, ULONG length,
                                 ULONG* bytesWritten) {
  *bytesWritten = 0;
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  // The layout's sector size is the fallback when the microcontroller's own size is unknown or
  // zero.
  if (caps.DeviceLayout == nullptr || caps.DeviceLayout->UpdateSectorSize == 0) return STATUS_INVALID_DEVICE_STATE;
  if (length > QB70_SECTION_WRITE_MAX_BYTES) return STATUS_INVALID_PARAMETER;
  // Whole sectors of the microcontroller written, so a write to a part with
  // smaller sectors never blanks flash past the caller's last sector.
  QB70_MCU_FLASH f;
  ULONG sector = caps.DeviceLayout->UpdateSectorSize;
  if (Qb70McuFlashOf(caps, mcuIndex, &f) && f.UpdateSectorSize != 0) sector = f.UpdateSectorSize;
  if (sector > QB70_SECTOR_RECORD_DATA) return STATUS_INVALID_DEVICE_STATE;
  // Rounds up to whole sectors: 1000 bytes with 1024-byte sectors gives 1024, and 2048 stays 2048.
  // Length is at most 0x100000, so `padded` fits a ULONG.
  const ULONG64 padded = (static_cast<ULONG64>(length) + sector - 1) / sector * sector;
  // Data that is already whole sectors, including zero length, is written without a copy.
  if (padded == length) return WriteBulkSectionData(device, mcuIndex, address, data, length, bytesWritten);
  auto* copy = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, padded, QB70_POOL_TAG));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The copy is filled with 0xFF before the data goes in, so only the padding keeps the fill byte.
  RtlFillMemory(copy, padded, kSectionPadByte);
  RtlCopyMemory(copy, data, length);
  const NTSTATUS status =
      WriteBulkSectionData(device, mcuIndex, address, copy, static_cast<ULONG>(padded), bytesWritten);
  ExFreePoolWithTag(copy, QB70_POOL_TAG);
  return status;
}
