// The firmware update: dispatch by product, then, for the bootloader
// products, check the file, enter the bootloader, write the image block by
// block from the lowest writable address, read the new version back, store
// the image checksum where the product keeps one, and leave.
#include "bootloader_update.h"

#include "bulk_protocol.h"
#include "core/event_log.h"
#include "core/trace.h"
#include "device_info.h"
#include "display/display_update.h"
#include "flash_geometry.h"
#include "tx_update.h"

namespace {

// Which product a file's header is for: family code, target code, and, for
// family 5, the microcontroller tag.
struct PRODUCT_MATCH {
  ULONG FamilyCode;
  ULONG TargetCode;
  ULONG ProductType;
  const char* McuTag;  // null: not checked
};

constexpr PRODUCT_MATCH kProductMatches[] = {
    {2, 1, 1, nullptr},  {2, 2, 2, nullptr},  {3, 1, 3, nullptr},  {4, 1, 4, nullptr},  {5, 1, 5, "PIC "},
    {5, 2, 9, "PIC "},   {5, 3, 22, "PIC "},  {5, 4, 27, "PICM"},  {5, 5, 28, "PICM"},
};

// 0 when the file is for this product, else its result code.
ULONG MatchFileToProduct(ULONG productType, const QB70_FIRMWARE_HEADER& header) {
  if (header.FamilyCode < 2 || header.FamilyCode > 5) return QB70_RESULT_WRONG_FAMILY;
  for (const PRODUCT_MATCH& m : kProductMatches) {
    if (m.FamilyCode != header.FamilyCode || m.TargetCode != header.TargetCode) continue;
    if (m.ProductType != productType) return QB70_RESULT_OTHER_PRODUCT;
    if (m.McuTag != nullptr && RtlCompareMemory(header.McuTag, m.McuTag, 4) != 4) return QB70_RESULT_OTHER_PRODUCT;
    return QB70_RESULT_DONE;
  }
  return QB70_RESULT_OTHER_PRODUCT;
}

// Stores the header's image checksum in the device's checksum place and
// reads it back (the value read is not compared: the place may hold fewer
// bits than were sent).
ULONG StoreImageChecksum(WDFDEVICE device, const QB70_FIRMWARE_HEADER& header, NTSTATUS* status) {
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  UCHAR value[4];
  RtlCopyMemory(value, &header.ImageChecksum, sizeof value);
  const ULONG length = ChecksumTransferBytes(caps);
  const auto address = static_cast<USHORT>(caps.ChecksumAddress);
  ULONG sent = 0, pad = 0;
  USHORT echo = 0;
  *status = WriteData(device, caps.ChecksumMemoryType, address, value, length, TRUE, &sent, &pad, &echo);
  if (!NT_SUCCESS(*status) || sent != caps.ChecksumLength) return QB70_RESULT_CHECKSUM_WRITE_FAILED;
  UCHAR readBack[4] = {};
  ULONG read = 0;
  if (!NT_SUCCESS(ReadData(device, caps.ChecksumMemoryType, address, readBack, length, TRUE, &read, &pad, &echo)))
    *status = STATUS_SUCCESS;
  return QB70_RESULT_DONE;
}

// The bootloader products' update, from the file on; `status` and the result
// code tell the outcome.
NTSTATUS UpdateBootloaderProduct(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  BASIC_CAPS& caps = context->BasicCaps;
  if (caps.FlashAddressUnit == 0 || caps.FlashMaxPayload == 0) {
    *resultCode = QB70_RESULT_NO_GEOMETRY;
    return STATUS_SUCCESS;
  }
  UCHAR* fileBuffer = nullptr;
  ULONG fileSize = 0;
  UCHAR* padded = nullptr;
  NTSTATUS status = ReadBulkFile(device, file, &fileBuffer, &fileSize, resultCode);
  do {
    if (!NT_SUCCESS(status)) break;
    if (fileSize <= QB70_FIRMWARE_HEADER_SIZE) {  // an empty file too: there is nothing to write
      *resultCode = QB70_RESULT_BAD_SIZE;
      break;
    }
    QB70_FIRMWARE_HEADER header;
    BOOLEAN recognised = FALSE;
    status = ParseBulkFile(device, fileBuffer, fileSize, &header, &recognised, resultCode);
    if (!NT_SUCCESS(status)) break;
    if (!recognised) {
      *resultCode = QB70_RESULT_NOT_RECOGNISED;
      break;
    }
    const ULONG match = MatchFileToProduct(context->ProductType, header);
    if (match != QB70_RESULT_DONE) {
      *resultCode = match;
      break;
    }
    // Everything that can refuse the file does so before the device is
    // touched: a payload of whole blocks only, unless it is padded.
    const ULONG payloadSize = fileSize - QB70_FIRMWARE_HEADER_SIZE;
    const ULONG64 writable = WritableFlashBytes(caps);
    if (payloadSize > writable || (!caps.PadImageToFlash && payloadSize % caps.FlashMaxPayload != 0)) {
      *resultCode = QB70_RESULT_BAD_SIZE;
      break;
    }
    status = CheckFileCRC(fileBuffer, fileSize);
    if (!NT_SUCCESS(status)) {
      *resultCode = QB70_RESULT_BAD_CHECKSUM;
      break;
    }
    const UCHAR* image = fileBuffer + QB70_FIRMWARE_HEADER_SIZE;
    ULONG64 imageSize = payloadSize;
    if (caps.PadImageToFlash) {
      padded = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, writable, QB70_POOL_TAG));
      if (padded == nullptr) {
        *resultCode = QB70_RESULT_NO_MEMORY;
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      RtlCopyMemory(padded, image, payloadSize);
      RtlFillMemory(padded + payloadSize, writable - payloadSize, caps.FlashFillByte);
      image = padded;
      imageSize = writable;
    }
    status = EnterBootloader(device);
    if (!NT_SUCCESS(status)) {
      *resultCode = QB70_RESULT_ENTER_FAILED;
      break;
    }
    *resultCode = WriteFlashBlocks(device, image, imageSize, false, &status);
    if (*resultCode == QB70_RESULT_DONE) {
      ULONG version = 0;
      if (NT_SUCCESS(GetFirmwareVersion(device, 0, &version))) caps.FirmwareVersion = version;
      status = STATUS_SUCCESS;
      if (caps.ChecksumStored) *resultCode = StoreImageChecksum(device, header, &status);
      if (*resultCode == QB70_RESULT_DONE) InterlockedIncrement(&context->SuccessfulUpdateCount);
    }
    ExitBootloader(device);
  } while (false);
  if (padded != nullptr) ExFreePoolWithTag(padded, QB70_POOL_TAG);
  if (fileBuffer != nullptr) ExFreePoolWithTag(fileBuffer, QB70_POOL_TAG);
  return status;
}

}  // namespace

ULONG WriteFlashBlocks(WDFDEVICE device, const UCHAR* data, ULONG64 size, bool sameBlock, NTSTATUS* status) {
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  USHORT address = static_cast<USHORT>(caps.FlashWriteLow);
  for (ULONG64 done = 0; done < size;) {
    const ULONG block = static_cast<ULONG>(size - done < caps.FlashMaxPayload ? size - done : caps.FlashMaxPayload);
    ULONG sent = 0, pad = 0;
    USHORT echo = 0;
    *status = WriteData(device, QB70_MEMORY_FLASH, address, sameBlock ? data : data + done, block, FALSE, &sent,
                        &pad, &echo);
    if (!NT_SUCCESS(*status)) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_PROTOCOL, "flash write at 0x%x failed: 0x%x", address, *status);
      return QB70_RESULT_WRITE_FAILED;
    }
    if (sent != block) {
      TraceEvents(TRACE_LEVEL_ERROR, TRACE_PROTOCOL, "flash write at 0x%x took %u of %u bytes", address, sent, block);
      return QB70_RESULT_WRITE_SHORT;
    }
    address = static_cast<USHORT>(address + sent / caps.FlashAddressUnit);
    done += block;
  }
  return QB70_RESULT_DONE;
}

// The request's flags serve the display and vendor-protocol updates, the
// microcontroller number the vendor-protocol update only.
void UpdateDeviceFirmware(WDFDEVICE device, const QB70_UPDATE_REQUEST* request, const QB70_FIRMWARE_FILE* file,
                          ULONG mcuNumber, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  if (caps.HasDisplayModule && caps.AuxState != nullptr && caps.AuxState->DisplayUpdateEnabled) {
    BTDisplayQNUpdateDeviceFirmware(device, request, file, resultCode);
    return;
  }
  if (!caps.FirmwareUpdateSupported) {
    *resultCode = QB70_RESULT2_NOT_UPDATABLE_HERE;
    return;
  }
  if (caps.VortanProtocol) {
    UpdateDeviceFirmwareTX(device, request, file, mcuNumber, resultCode);
    return;
  }
  InterlockedIncrement(&context->LongOperationCount);
  const NTSTATUS status = UpdateBootloaderProduct(device, file, resultCode);
  // A refused file is a failure even when no call failed.
  const bool failed = !NT_SUCCESS(status) || *resultCode != QB70_RESULT_DONE;
  qb70utils_LogResultStatus(context->FunctionalDeviceObject, failed ? MSG_UPDATE_FAILED : MSG_BULK_UPDATE_SUCCEEDED,
                            *resultCode, status);
  InterlockedDecrement(&context->LongOperationCount);
}
