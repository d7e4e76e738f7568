// The vendor-protocol update: microcontroller selection, the file checks
// (tx_file_checks.cpp), the restart step, the first read of the flash, the
// write passes with their progress checks, the verification and the finish;
// and the erase.
#include "tx_update.h"

#include "bulk_protocol.h"
#include "core/event_log.h"
#include "core/trace.h"
#include "device_info.h"
#include "memory_space_read.h"
#include "partial_check.h"
#include "transport/continuous_reader.h"
#include "tx_update_state.h"
#include "vendor_write.h"

namespace {

constexpr ULONG kMaxRetries = 3;
constexpr ULONG kOpenWriteTimeoutMs = 1000;
constexpr ULONG kProgramPauseMs = 100;   // between the data and the closing request
constexpr ULONG kEraseMsPerPacket = 250;
constexpr ULONG kProductSmallFlash = 6;
constexpr ULONG kSmallFlashTop = 0x10000;
constexpr ULONG kNoPreviousMcu = 255;

// For the time of an update of a product with several microcontrollers,
// the shared fields describe the microcontroller being updated.
void LoadMcuParameters(BASIC_CAPS& caps, ULONG mcu) {
  if (caps.DeviceLayout == nullptr || mcu >= QB70_MCU_ENTRY_COUNT) return;
  DEVICE_LAYOUT& l = *caps.DeviceLayout;
  const MCU_ENTRY& m = l.Mcu[mcu];
  l.ExtraAreaPresent = m.ExtraAreaPresent;
  l.ExtraAreaExcluded = m.ExtraAreaExcluded;
  l.ExtraAreaUnitCount = m.ExtraAreaUnitCount;
  l.ExtraAreaUnitSize = m.ExtraAreaUnitSize;
  l.UpdateSectorSize = m.UpdateSectorSize;
  l.HighAddressByte = m.HighAddressByte != 0 ? 1 : 0;
  l.WideCaptureAddress = m.WideCaptureAddress;
  l.ProgressChunkSize = m.ProgressChunkSize;
  l.PacketTimeMs = m.PacketTimeMs;
  caps.FlashReadLow = m.FlashReadLow;
  caps.FlashWriteLow = m.FlashWriteLow;
  caps.FlashHigh = m.FlashHigh;
  caps.MainBootloaderVersion = m.BootloaderVersion;
}

bool SelectMicrocontroller(TX_UPDATE& u) {
  BASIC_CAPS& caps = u.Context->BasicCaps;
  if (caps.ExtraMcuCount == 0) return true;
  if (u.McuNumber > caps.ExtraMcuCount) return TxFail(u, QB70_RESULT2_NO_SUCH_MCU, STATUS_INVALID_PARAMETER);
  ULONG previous = kNoPreviousMcu;
  const NTSTATUS status = SetCurrentMCUAndAddRef(u.Device, u.McuNumber, &previous);
  u.PreviousMcu = previous;
  if (!NT_SUCCESS(status))
    return TxFail(u, previous == kNoPreviousMcu ? QB70_RESULT2_PREVIOUS_MCU_UNKNOWN : QB70_RESULT2_SELECT_MCU_FAILED,
                  status);
  u.McuSelected = true;
  LoadMcuParameters(caps, u.McuNumber);
  return true;
}

// The restart step of the products that have one: `done` when the request
// asked for the restart alone.
bool RestartStep(TX_UPDATE& u, bool* done) {
  const BASIC_CAPS& caps = u.Context->BasicCaps;
  *done = false;
  if (!caps.DeviceLayout->RestartStepSupported || u.Request->VerifyOnly) return true;
  if (u.Request->RestartOnly == 1) {
    if (!caps.DirectUpdateSupported) Qb70RestartDevice(u.Device);
    *done = true;
    return true;
  }
  if (!caps.DirectUpdateSupported) return TxFail(u, QB70_RESULT2_DIRECT_UPDATE_REFUSED, STATUS_UNSUCCESSFUL);
  u.RestartAtEnd = true;
  return true;
}

void ReleaseDeviceImage(TX_UPDATE& u) {
  if (u.DeviceImage != nullptr) ExFreePool(u.DeviceImage);
  u.DeviceImage = nullptr;
  u.DeviceImageSize = 0;
}

// Reads the device's flash (the first read, or the verification's). A 64 KB
// part of product 6 answers with 0x10000 bytes: the first read takes that
// for a bootloader image only.
bool ReadDeviceImage(TX_UPDATE& u, bool verification) {
  ReleaseDeviceImage(u);
  const ULONG failure = verification ? QB70_RESULT2_VERIFY_READ_FAILED : QB70_RESULT2_FIRST_READ_FAILED;
  UCHAR* image = nullptr;
  ULONG size = 0;
  BOOLEAN firstIsCode2 = FALSE;
  const NTSTATUS status =
      ReadVortanDeviceMemorySpace(u.Device, u.McuNumber, 0, FALSE, &image, &size, nullptr, &firstIsCode2);
  if (!NT_SUCCESS(status) || image == nullptr) return TxFail(u, failure, STATUS_UNSUCCESSFUL);
  u.DeviceImage = image;
  u.DeviceImageSize = size;
  ULONG64 expected = u.ExpectedImageSize;
  const ULONG64 smallImage = kSmallFlashTop - static_cast<ULONG64>(u.Context->BasicCaps.FlashReadLow);
  if (u.Context->ProductType == kProductSmallFlash && size == smallImage) {
    if (!verification && u.Kind != QB70_IMAGE_BOOTLOADER)
      return TxFail(u, QB70_RESULT2_SMALL_FLASH, STATUS_UNSUCCESSFUL);
    expected = smallImage;
  }
  if (size != expected || firstIsCode2) return TxFail(u, failure, STATUS_UNSUCCESSFUL);
  return true;
}

// Where a write pass stands: the payload offset, the device address the
// scan compares next, and the address the next run is written from.
struct PASS_POSITION {
  ULONG Offset;
  ULONG ScanAddress;
  ULONG WriteAddress;
  ULONG Reports;
};

// Drains the progress reports; after one that differs from the image, the
// pass goes back to the chunk it reports (`mismatch`).
bool ProgressCheck(TX_UPDATE& u, PASS_POSITION* p, bool* mismatch) {
  *mismatch = false;
  const ULONG at = RunningPartialCheck(u.Device, u.McuNumber, u.Kind, u.Payload, u.PayloadLength, &p->Reports);
  if (at == QB70_PARTIAL_CHECK_ALL_CLEAR) return true;
  if (++u.Retries > kMaxRetries) return TxFail(u, QB70_RESULT2_PROGRESS_DIFFERS, STATUS_UNSUCCESSFUL);
  p->Offset = at - u.LoadAddress;
  p->ScanAddress = p->WriteAddress = at;
  FlushPartialCheckQueue(u.Device);
  *mismatch = true;
  return true;
}

// Compares sector after sector from the scan address: a run of differing
// sectors, ended by the first equal one (counted in `scanned`, not in
// `run`) or by the payload's end.
bool ScanRun(TX_UPDATE& u, PASS_POSITION* p, ULONG* run, ULONG* scanned) {
  const BASIC_CAPS& caps = u.Context->BasicCaps;
  const ULONG sector = caps.DeviceLayout->UpdateSectorSize;
  const ULONG64 flashEnd = static_cast<ULONG64>(caps.FlashHigh) + 1 + u.TailAllowance;
  *run = *scanned = 0;
  for (;;) {
    BOOLEAN differs = FALSE;
    if (p->ScanAddress < flashEnd) {
      const NTSTATUS status = IsUpdateNeededForDeviceSector(
          u.Device, sector, u.DeviceImage, p->ScanAddress - caps.FlashReadLow, u.DeviceImageSize, u.Payload,
          p->Offset, u.PayloadLength, u.TailAllowance, &differs);
      if (!NT_SUCCESS(status)) return TxFail(u, QB70_RESULT2_COMPARE_FAILED, status);
    }
    *scanned += sector;
    p->Offset += sector;
    p->ScanAddress += sector;
    if (differs) *run += sector;
    if (!differs || p->Offset >= u.PayloadLength) return true;
  }
}

// The device write exchange for one run. After the write is open it is
// always closed, whatever else fails; a failing close never hides an
// earlier failure.
bool WriteRun(TX_UPDATE& u, const PASS_POSITION& p, ULONG run) {
  const BASIC_CAPS& caps = u.Context->BasicCaps;
  const DEVICE_LAYOUT& layout = *caps.DeviceLayout;
  if (p.Offset > u.PayloadLength) return TxFail(u, QB70_RESULT2_RUN_PAST_PAYLOAD, STATUS_UNSUCCESSFUL);
  const bool highBits = layout.WideCaptureAddress || layout.HighAddressByte;
  NTSTATUS status = Qb70OpenFlashWrite(u.Device, p.WriteAddress, highBits, kOpenWriteTimeoutMs);
  if (!NT_SUCCESS(status)) return TxFail(u, QB70_RESULT2_OPEN_WRITE_FAILED, status);
  const ULONG packetTimeMs = layout.PacketTimeMs != 0 ? layout.PacketTimeMs : QB70_DEFAULT_PACKET_TIME_MS;
  const ULONG timeoutMs = run / u.Context->BulkOutMaxPacketSize * packetTimeMs;
  status = FirmwareSendBulk(u.Device, u.Payload + (p.WriteAddress - u.LoadAddress), run, timeoutMs, nullptr);
  if (!NT_SUCCESS(status)) {
    Qb70CloseFlashWrite(u.Device);
    return TxFail(u, QB70_RESULT2_BULK_FAILED, status);
  }
  Qb70DelayMs(kProgramPauseMs);
  u.BytesWritten += run;
  status = Qb70CloseFlashWrite(u.Device);
  if (!NT_SUCCESS(status)) return TxFail(u, QB70_RESULT2_CLOSE_WRITE_FAILED, status);
  return true;
}

// One pass over the payload: writes (or, verifying only, counts) every run
// of sectors that differ from the device image, checking the progress
// reports before and after each scan.
bool WritePass(TX_UPDATE& u) {
  PFDO_DATA context = u.Context;
  TransferAllFilledTargetedBulkBuffersToReadyList(u.Device);
  SetTargetedCapture(context, static_cast<LONG>(context->BasicCaps.DeviceLayout->ProgressCode), 0, 1);
  PASS_POSITION p{0, u.LoadAddress, u.LoadAddress, 0};
  while (p.Offset < u.PayloadLength) {
    bool mismatch = false;
    if (!ProgressCheck(u, &p, &mismatch)) return false;
    ULONG run = 0, scanned = 0;
    do {
      if (!ScanRun(u, &p, &run, &scanned) || !ProgressCheck(u, &p, &mismatch)) return false;
    } while (mismatch);
    if (run != 0) {
      if (u.Request->VerifyOnly)
        u.BytesToWrite += run;
      else if (!WriteRun(u, p, run))
        return false;
    }
    p.WriteAddress += scanned;
  }
  SetTargetedCapture(context, 0, 0, 0);
  FlushPartialCheckQueue(u.Device);
  TransferAllFilledTargetedBulkBuffersToReadyList(u.Device);
  return true;
}

// Reads the flash again and compares it with the payload from the load
// address on (`equal`). An image that ends before the payload (beyond its
// tail allowance) cannot be verified; payload bytes past its end are not
// compared.
bool Verify(TX_UPDATE& u, bool* equal) {
  if (!ReadDeviceImage(u, true)) return false;
  const ULONG64 start = static_cast<ULONG64>(u.LoadAddress) - u.Context->BasicCaps.FlashReadLow;
  const ULONG64 imageEnd = u.DeviceImageSize;
  if (imageEnd + u.TailAllowance < start + u.PayloadLength)
    return TxFail(u, QB70_RESULT2_VERIFY_READ_FAILED, STATUS_UNSUCCESSFUL);
  const ULONG64 compared = imageEnd - start < u.PayloadLength ? imageEnd - start : u.PayloadLength;
  *equal = RtlCompareMemory(u.DeviceImage + start, u.Payload, compared) == compared;
  return true;
}

void RecordNewVersion(TX_UPDATE& u) {
  BASIC_CAPS& caps = u.Context->BasicCaps;
  if (u.McuNumber == 0) caps.FirmwareVersion = u.Header.Version;
  if (caps.ExtraMcuCount != 0 && u.McuNumber < QB70_MCU_ENTRY_COUNT)
    caps.DeviceLayout->Mcu[u.McuNumber].FirmwareVersion = u.Header.Version;
}

// Steps from the product's checks to a verified flash (or a count of the
// bytes to write).
bool RunUpdate(TX_UPDATE& u) {
  BASIC_CAPS& caps = u.Context->BasicCaps;
  if (!caps.VortanProtocol || caps.DeviceLayout == nullptr)
    return TxFail(u, QB70_RESULT2_NOT_FOR_PRODUCT, STATUS_INVALID_DEVICE_REQUEST);
  if (!SelectMicrocontroller(u)) return false;
  if (caps.DeviceLayout->UpdateSectorSize == 0)
    return TxFail(u, QB70_RESULT2_NO_SECTOR_SIZE, STATUS_INVALID_DEVICE_REQUEST);
  u.Result = u.Request->VerifyOnly ? 0 : QB70_RESULT2_SUCCESS;
  if (!CheckTxFirmwareFile(u)) return false;
  bool restartOnly = false;
  if (!RestartStep(u, &restartOnly)) return false;
  if (restartOnly) return true;
  if (!ReadDeviceImage(u, false)) return false;
  for (;;) {
    if (!WritePass(u)) return false;
    if (u.BytesWritten == 0 || u.Request->VerifyOnly) return true;
    bool equal = false;
    if (!Verify(u, &equal)) return false;
    if (equal) {
      RecordNewVersion(u);
      return true;
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "flash differs from the image after the write pass");
    if (++u.Retries > kMaxRetries) return TxFail(u, QB70_RESULT2_VERIFY_DIFFERS, STATUS_UNSUCCESSFUL);
  }
}

void FinishUpdate(TX_UPDATE& u) {
  PFDO_DATA context = u.Context;
  SetTargetedCapture(context, 0, 0, 0);
  FlushPartialCheckQueue(u.Device);
  TransferAllFilledTargetedBulkBuffersToReadyList(u.Device);
  if (u.McuSelected) {
    ReleaseCurrentMCU(u.Device, u.McuNumber);
    LoadMcuParameters(context->BasicCaps, u.PreviousMcu);
  }
  Qb70UnlockMutex(&context->TargetedMutex);
  const bool succeeded = NT_SUCCESS(u.Status);
  if (u.RestartAtEnd && !u.Request->VerifyOnly && !context->BasicCaps.DeviceLayout->NoRestartAfterUpdate &&
      succeeded)
    Qb70RestartDevice(u.Device);
  if (succeeded && u.Request->VerifyOnly) {
    u.Result = u.BytesToWrite > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(u.BytesToWrite);
  } else if (succeeded) {
    u.Result = QB70_RESULT2_SUCCESS;
    InterlockedIncrement(&context->SuccessfulUpdateCount);
    qb70utils_LogResultStatus(context->FunctionalDeviceObject, MSG_BULK_UPDATE_SUCCEEDED, u.Result, u.Status);
  } else {
    qb70utils_LogResultStatus(context->FunctionalDeviceObject, MSG_UPDATE_FAILED, u.Result, u.Status);
  }
  if (u.FileBuffer != nullptr) ExFreePool(u.FileBuffer);
  ReleaseDeviceImage(u);
  EndVendorLongOperation(u.Device);
}

}  // namespace

NTSTATUS UpdateDeviceFirmwareTX(WDFDEVICE device, const QB70_UPDATE_REQUEST* request, const QB70_FIRMWARE_FILE* file,
                                ULONG mcuNumber, ULONG* resultCode) {
  ULONG mode = 0;
  const NTSTATUS begun = BeginVendorLongOperation(device, true, &mode);
  if (!NT_SUCCESS(begun)) {
    *resultCode = mode != 0 ? QB70_RESULT2_NOT_IN_BULK_MODE : QB70_RESULT2_BULK_MODE_UNKNOWN;
    return STATUS_SUCCESS;
  }
  TX_UPDATE u{};
  u.Device = device;
  u.Context = FdoGetData(device);
  u.Request = request;
  u.File = file;
  u.McuNumber = mcuNumber;
  u.PreviousMcu = kNoPreviousMcu;
  u.Result = *resultCode;
  u.Status = STATUS_SUCCESS;
  if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);
  Qb70LockMutex(&u.Context->TargetedMutex);
  RunUpdate(u);
  FinishUpdate(u);
  *resultCode = u.Result;
  return STATUS_SUCCESS;
}

void EraseUpperFlashMemorySpaceStellaris(WDFDEVICE device, BOOLEAN includeExtraArea, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *resultCode = 0;
  InterlockedIncrement(&context->LongOperationCount);
  if (!DidReceiveDeviceUnlockCode(device)) SendDeviceUnlockRequest(device);
  Qb70LockMutex(&context->TargetedMutex);
  UCHAR* fill = nullptr;
  do {
    const DEVICE_LAYOUT* layout = caps.DeviceLayout;
    if (!caps.VortanProtocol || layout == nullptr) {
      *resultCode = QB70_RESULT2_NOT_FOR_PRODUCT;
      break;
    }
    LONG64 length = static_cast<LONG64>(caps.FlashHigh) - caps.FlashWriteLow + 1;
    if (includeExtraArea) length += static_cast<LONG64>(layout->ExtraAreaUnitSize) * layout->ExtraAreaUnitCount;
    const ULONG packet = context->BulkOutMaxPacketSize;
    if (length <= 0 || length > 0xFFFFFFFFll) {
      *resultCode = QB70_RESULT2_BAD_SIZE;
      break;
    }
    if (packet == 0 || length % packet != 0) {
      *resultCode = QB70_RESULT2_PAYLOAD_NOT_PACKETS;
      break;
    }
    if (layout->UpdateSectorSize % packet != 0) {
      *resultCode = QB70_RESULT2_SECTOR_NOT_PACKETS;
      break;
    }
    fill = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(length), QB70_POOL_TAG));
    if (fill == nullptr) {
      *resultCode = QB70_RESULT_NO_MEMORY;
      break;
    }
    RtlFillMemory(fill, static_cast<SIZE_T>(length), caps.FlashFillByte);
    // Here only the high address byte carries bits 16..31 to the device.
    NTSTATUS status =
        Qb70OpenFlashWrite(device, caps.FlashWriteLow, layout->HighAddressByte != 0, kOpenWriteTimeoutMs);
    if (!NT_SUCCESS(status)) {
      *resultCode = QB70_RESULT2_OPEN_WRITE_FAILED;
      break;
    }
    const auto bytes = static_cast<ULONG>(length);
    status = FirmwareSendBulk(device, fill, bytes, bytes / packet * kEraseMsPerPacket, nullptr);
    if (NT_SUCCESS(status)) Qb70DelayMs(kProgramPauseMs);
    const NTSTATUS closed = Qb70CloseFlashWrite(device);
    if (!NT_SUCCESS(status))
      *resultCode = QB70_RESULT2_BULK_FAILED;
    else if (!NT_SUCCESS(closed))
      *resultCode = QB70_RESULT2_CLOSE_WRITE_FAILED;
  } while (false);
  if (fill != nullptr) ExFreePoolWithTag(fill, QB70_POOL_TAG);
  Qb70UnlockMutex(&context->TargetedMutex);
  InterlockedDecrement(&context->LongOperationCount);
}
