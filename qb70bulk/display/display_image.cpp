// The display firmware file: read, recognised, checked against this device
// and its chip, and turned into the image the loader gets.
#include "core/product_identity.h"
#include "core/trace.h"
#include "display_update_internal.h"

using namespace btdisplay;

namespace {

// The microcontroller tag a file for a chip on this UART clock carries, or
// null for a clock no display chip runs on.
const UCHAR* TagForClock(ULONG uartFreqMHz) {
  if (uartFreqMHz == 16) return BTDISPLAY_TAG_16MHZ;
  if (uartFreqMHz == 32) return BTDISPLAY_TAG_32MHZ;
  return nullptr;
}

// The header's fields against the device, in the order the update checks
// them; `imageLength` is the file's length past the header.
ULONG CheckHeader(PFDO_DATA context, const QB70_FIRMWARE_HEADER& header, BOOLEAN recognised, ULONG imageLength) {
  const BASIC_CAPS& caps = context->BasicCaps;
  if (!recognised || context->ProductType != QB70_PRODUCT_TYPE_DISPLAY) return BTDISPLAY_RESULT_NO_DISPLAY_MODULE;
  const UCHAR* tag = TagForClock(Aux(context).UartFreqMHz);
  if (tag == nullptr) return BTDISPLAY_RESULT_NO_CHIP;
  if (RtlCompareMemory(header.McuTag, tag, 4) != 4) return BTDISPLAY_RESULT_WRONG_CHIP_CLOCK;
  if (header.TargetCode != BTDISPLAY_FIRMWARE_TARGET || header.FamilyCode != BTDISPLAY_FIRMWARE_FAMILY)
    return BTDISPLAY_RESULT_NO_DISPLAY_MODULE;
  if (header.LoadAddress != caps.FlashWriteLow) return BTDISPLAY_RESULT_WRONG_LOAD_ADDRESS;
  if (caps.FlashHigh < caps.FlashWriteLow || imageLength > caps.FlashHigh - caps.FlashWriteLow)
    return BTDISPLAY_RESULT_BAD_IMAGE_SIZE;
  return BTDISPLAY_RESULT_SUCCESS;
}

// How many bytes of the application area, from WriteLow, the loader's erase
// of 15 sectors from DisplayAppAddress makes ready for programming.
ULONG64 ErasedBytesFromWriteLow(PFDO_DATA context) {
  const AUX_STATE& aux = Aux(context);
  const ULONG64 end = aux.DisplayAppAddress + ULONG64{BTDISPLAY_UPDATE_ERASE_SECTORS} * aux.DisplaySectorSize;
  const ULONG writeLow = context->BasicCaps.FlashWriteLow;
  return end > writeLow ? end - writeLow : 0;
}

// The image without its trailing fill bytes (the erased flash holds them
// already; the first byte always stays), rounded up to whole words with
// fill bytes.
ULONG SentLength(const UCHAR* image, ULONG length, UCHAR fill) {
  ULONG last = length - 1;
  while (last > 0 && image[last] == fill) --last;
  return (last + 1 + 3) & ~3u;
}

}  // namespace

ULONG btdisplay::LoadDisplayImage(WDFDEVICE device, const QB70_FIRMWARE_FILE* file, DisplayImage* image) {
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  *image = DisplayImage{};
  UCHAR* fileBuffer = nullptr;
  ULONG fileSize = 0;
  ULONG result = BTDISPLAY_RESULT_SUCCESS;
  NTSTATUS status = ReadBulkFile(device, file, &fileBuffer, &fileSize, &result);
  do {
    if (!NT_SUCCESS(status) || result != BTDISPLAY_RESULT_SUCCESS) break;
    if (fileSize <= QB70_FIRMWARE_HEADER_SIZE) {
      result = BTDISPLAY_RESULT_BAD_IMAGE_SIZE;
      break;
    }
    QB70_FIRMWARE_HEADER header;
    BOOLEAN recognised = FALSE;
    status = ParseBulkFile(device, fileBuffer, fileSize, &header, &recognised, &result);
    if (!NT_SUCCESS(status)) break;
    if (!NT_SUCCESS(CheckFileCRC(fileBuffer, fileSize))) {
      result = QB70_RESULT_BAD_CHECKSUM;
      break;
    }
    const ULONG fileImageLength = fileSize - QB70_FIRMWARE_HEADER_SIZE;
    result = CheckHeader(context, header, recognised, fileImageLength);
    if (result != BTDISPLAY_RESULT_SUCCESS) break;

    const UCHAR* fileImage = fileBuffer + QB70_FIRMWARE_HEADER_SIZE;
    const ULONG length = SentLength(fileImage, fileImageLength, aux.FillByte);
    // Blocks beyond the erased area would be programmed over old data.
    if (length > ErasedBytesFromWriteLow(context)) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "display image of %u bytes passes the erased area", length);
      result = BTDISPLAY_RESULT_BAD_IMAGE_SIZE;
      break;
    }
    image->Bytes = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, length, QB70_POOL_TAG));
    if (image->Bytes == nullptr) {
      result = BTDISPLAY_RESULT_NO_MEMORY;
      break;
    }
    const ULONG kept = length < fileImageLength ? length : fileImageLength;
    RtlCopyMemory(image->Bytes, fileImage, kept);
    RtlFillMemory(image->Bytes + kept, length - kept, aux.FillByte);
    image->Length = length;
    image->Crc = Crc16(image->Bytes, length);
    image->Version = header.Version;
  } while (false);
  if (fileBuffer != nullptr) ExFreePoolWithTag(fileBuffer, QB70_POOL_TAG);
  // A failed read or parse has set its own code; never report it as success.
  if (!NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS)
    result = Qb70FileResultCode(context->BasicCaps, QB70_FILE_RESULT::CannotRead);
  return result;
}

void btdisplay::FreeDisplayImage(DisplayImage* image) {
  if (image->Bytes != nullptr) ExFreePoolWithTag(image->Bytes, QB70_POOL_TAG);
  *image = DisplayImage{};
}
