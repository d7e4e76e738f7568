// Flash and EEPROM images of the bootloader products, read block by block
// into the caller's buffer through the bootloader. A dump enters the
// bootloader and leaves the device in it: the next update or erase leaves
// it.
#include "bootloader_update.h"
#include "bulk_protocol.h"
#include "flash_geometry.h"

namespace {

constexpr ULONG kProductWithoutImages = 4;

void PutLe32(UCHAR* bytes, ULONG value) {
  for (ULONG i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
}

// One memory space to copy into the image.
struct SPACE_READ {
  ULONG MemoryType;
  USHORT Low;
  ULONG64 Size;
  ULONG Block;       // MaxPayload of the space
  ULONG AddressUnit; // address units advanced per byte read (the flash unit for both spaces)
};

// Reads `space` into `output` (Size bytes) in blocks through `scratch`;
// adds the bytes to `sum` when given and counts what it copied.
ULONG ReadSpace(WDFDEVICE device, const SPACE_READ& space, UCHAR* scratch, UCHAR* output, ULONG* sum,
                ULONG* bytesWritten) {
  USHORT address = space.Low;
  for (ULONG64 done = 0; done < space.Size; done += space.Block) {
    RtlZeroMemory(scratch, space.Block);
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    if (!NT_SUCCESS(ReadData(device, space.MemoryType, address, scratch, space.Block, FALSE, &read, &pad, &echo)))
      return QB70_RESULT_READ_FAILED;
    RtlCopyMemory(output + done, scratch, space.Block);
    if (sum != nullptr)
      for (ULONG i = 0; i < space.Block; ++i) *sum += scratch[i];
    *bytesWritten += space.Block;
    address = static_cast<USHORT>(address + space.Block / space.AddressUnit);
  }
  return QB70_RESULT_DONE;
}

// The dump of the flash and, with `withEeprom`, the EEPROM behind it.
void SaveMemorySpaces(WDFDEVICE device, bool withEeprom, UCHAR* output, ULONG outputSize, ULONG* requiredSize,
                      ULONG* resultCode, ULONG* bytesWritten) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *requiredSize = 0;
  if (context->ProductType == kProductWithoutImages || caps.VortanProtocol) return;
  *bytesWritten = 0;
  *resultCode = QB70_RESULT_DONE;
  InterlockedIncrement(&context->LongOperationCount);
  const SPACE_READ flash{QB70_MEMORY_FLASH, static_cast<USHORT>(caps.FlashReadLow), ReadableFlashBytes(caps),
                         caps.FlashMaxPayload, caps.FlashAddressUnit};
  const SPACE_READ eeprom{QB70_MEMORY_EEPROM, static_cast<USHORT>(caps.EepromLow),
                          withEeprom ? (static_cast<ULONG64>(caps.EepromHigh) - caps.EepromLow + 1) *
                                           caps.FlashAddressUnit
                                     : 0,
                          caps.EepromMaxPayload, caps.FlashAddressUnit};
  ULONG64 required = 0;
  UCHAR* flashBlock = nullptr;
  UCHAR* eepromBlock = nullptr;
  do {
    if (caps.FlashMaxPayload == 0 || (withEeprom && caps.EepromMaxPayload == 0)) {
      *resultCode = QB70_RESULT_NO_GEOMETRY;
      break;
    }
    if (!NT_SUCCESS(EnterBootloader(device))) {
      *resultCode = QB70_RESULT_ENTER_FAILED;
      break;
    }
    if (caps.FlashAddressUnit == 0) {
      *resultCode = QB70_RESULT_NO_GEOMETRY;
      break;
    }
    if (flash.Size % flash.Block != 0 || (withEeprom && eeprom.Size % eeprom.Block != 0)) {
      *resultCode = QB70_RESULT_SPACE_NOT_BLOCKS;
      break;
    }
    required = flash.Size + eeprom.Size + 8;
    if (required > 0xFFFFFFFFull) {
      *resultCode = QB70_RESULT_BUFFER_TOO_SMALL;
      break;
    }
    *requiredSize = static_cast<ULONG>(required);
    if (outputSize < required) {
      *resultCode = QB70_RESULT_BUFFER_TOO_SMALL;
      break;
    }
    RtlZeroMemory(output, outputSize);
    flashBlock = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, flash.Block, QB70_POOL_TAG));
    if (withEeprom)
      eepromBlock = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, eeprom.Block, QB70_POOL_TAG));
    if (flashBlock == nullptr || (withEeprom && eepromBlock == nullptr)) {
      *resultCode = QB70_RESULT_NO_MEMORY;
      break;
    }
    ULONG sum = 0;
    *resultCode = ReadSpace(device, flash, flashBlock, output, &sum, bytesWritten);
    if (*resultCode == QB70_RESULT_DONE && withEeprom)
      *resultCode = ReadSpace(device, eeprom, eepromBlock, output + flash.Size, nullptr, bytesWritten);
    if (*resultCode != QB70_RESULT_DONE) break;
    PutLe32(output + flash.Size + eeprom.Size, sum);
    *bytesWritten += 4;
  } while (false);
  if (flashBlock != nullptr) ExFreePoolWithTag(flashBlock, QB70_POOL_TAG);
  if (eepromBlock != nullptr) ExFreePoolWithTag(eepromBlock, QB70_POOL_TAG);
  // The result code closes the image when it fits; with the EEPROM only
  // when everything before it was written.
  const bool fits = *requiredSize != 0 && outputSize >= *requiredSize;
  const bool complete = *bytesWritten == *requiredSize - 4;
  if (fits && (!withEeprom || complete)) {
    PutLe32(output + flash.Size + eeprom.Size + 4, *resultCode);
    *bytesWritten += 4;
  }
  InterlockedDecrement(&context->LongOperationCount);
}

}  // namespace

void SaveFlashMemorySpace(WDFDEVICE device, UCHAR* output, ULONG outputSize, ULONG* requiredSize, ULONG* resultCode,
                          ULONG* bytesWritten) {
  SaveMemorySpaces(device, false, output, outputSize, requiredSize, resultCode, bytesWritten);
}

void SaveFlashEEPROMMemorySpaces(WDFDEVICE device, UCHAR* output, ULONG outputSize, ULONG* requiredSize,
                                 ULONG* resultCode, ULONG* bytesWritten) {
  SaveMemorySpaces(device, true, output, outputSize, requiredSize, resultCode, bytesWritten);
}
