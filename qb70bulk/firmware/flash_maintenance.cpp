// The erase of the application flash and the rebuild of the firmware
// checksum the device keeps, for the bootloader products.
#include "bootloader_update.h"
#include "bulk_protocol.h"
#include "core/event_log.h"
#include "core/trace.h"
#include "flash_geometry.h"
#include "tx_update.h"

namespace {

// Assembles the bytes little-endian, lowest first: {0x78, 0x56, 0x34, 0x12} gives 0x12345678.
ULONG Le32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
         static_cast<ULONG>(bytes[3]) << 24;
}

// True when every checksum byte the blank mask selects (byte i when bits
// 8i..8i+7 are all set) holds the blank byte, and the mask selects any.
bool ChecksumIsBlank(const BASIC_CAPS& caps, ULONG stored) {
  bool examined = false;
  for (ULONG i = 0; i < 4; ++i) {
    // A byte is examined only when all eight of its mask bits are set, so a partly set byte is
    // ignored. With mask 0x0000FFFF only bytes 0 and 1 are checked; a mask of 0 examines nothing
    // and the result is false, so the rebuild refuses.
    if (((caps.ChecksumBlankMask >> (8 * i)) & 0xFF) != 0xFF) continue;
    examined = true;
    if (static_cast<UCHAR>(stored >> (8 * i)) != caps.ChecksumBlankByte) return false;
  }
  return examined;
}

// The 32-bit sum of every byte of the writable flash as the device reads it
// back (interleaved: pad bytes are not data).
ULONG SumFlash(WDFDEVICE device, UCHAR* block, ULONG* sum, NTSTATUS* status) {
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  const ULONG64 size = WritableFlashBytes(caps);
  USHORT address = static_cast<USHORT>(caps.FlashWriteLow);
  *sum = 0;
  // Steps by MaxPayload bytes while the address steps by MaxPayload / AddressUnit units. A payload
  // of 64 with a unit of 2 moves the address 32 per block. RebuildChecksum has already checked
  // that the size is whole blocks and that the unit is not zero.
  for (ULONG64 done = 0; done < size; done += caps.FlashMaxPayload) {
    // Zeroing first means bytes that a short read does not fill add nothing to the sum.
    RtlZeroMemory(block, caps.FlashMaxPayload);
    ULONG read = 0, pad = 0;
    USHORT echo = 0;
    *status = ReadData(device, QB70_MEMORY_FLASH, address, block, caps.FlashMaxPayload, TRUE, &read, &pad, &echo);
    if (!NT_SUCCESS(*status)) return QB70_RESULT_READ_FAILED;
    for (ULONG i = 0; i < caps.FlashMaxPayload; ++i) *sum += block[i];
    address = static_cast<USHORT>(address + caps.FlashMaxPayload / caps.FlashAddressUnit);
  }
  return QB70_RESULT_DONE;
}

// Rebuild steps inside the bootloader; the bootloader is left by the caller.
ULONG RebuildChecksum(WDFDEVICE device, NTSTATUS* status) {
  const BASIC_CAPS& caps = FdoGetData(device)->BasicCaps;
  // A zero unit would make the address step in SumFlash a division by zero.
  if (caps.FlashAddressUnit == 0) return QB70_RESULT_NO_GEOMETRY;
  // Products without a rebuild report success and touch nothing.
  if (!caps.ChecksumRebuildSupported) return QB70_RESULT_DONE;
  const ULONG length = ChecksumTransferBytes(caps);
  const auto address = static_cast<USHORT>(caps.ChecksumAddress);
  UCHAR stored[4] = {};
  ULONG count = 0, pad = 0;
  USHORT echo = 0;
  *status = ReadData(device, caps.ChecksumMemoryType, address, stored, length, TRUE, &count, &pad, &echo);
  if (!NT_SUCCESS(*status)) return QB70_RESULT_CHECKSUM_READ_FAILED;
  // The checksum cell is only written while it still holds the blank pattern.
  if (!ChecksumIsBlank(caps, Le32(stored))) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_PROTOCOL, "stored checksum 0x%x is not blank", Le32(stored));
    return QB70_RESULT_CHECKSUM_NOT_BLANK;
  }
  // SumFlash reads whole blocks only. For example, 0x8000 writable bytes with a 0x40 payload pass
  // this check.
  if (WritableFlashBytes(caps) % caps.FlashMaxPayload != 0) return QB70_RESULT_SPACE_NOT_BLOCKS;
  auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, caps.FlashMaxPayload, QB70_POOL_TAG));
  if (block == nullptr) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    return QB70_RESULT_NO_MEMORY;
  }
  ULONG sum = 0;
  ULONG result = SumFlash(device, block, &sum, status);
  // Freed before the result is tested, so both the failure path and the success path release the
  // block.
  ExFreePoolWithTag(block, QB70_POOL_TAG);
  if (result != QB70_RESULT_DONE) return result;
  UCHAR value[4];
  // Little-endian like Le32; only the first `length` bytes of `value` are sent.
  for (ULONG i = 0; i < 4; ++i) value[i] = static_cast<UCHAR>(sum >> (8 * i));
  *status = WriteData(device, caps.ChecksumMemoryType, address, value, length, TRUE, &count, &pad, &echo);
  if (!NT_SUCCESS(*status) || count != caps.ChecksumLength) return QB70_RESULT_CHECKSUM_WRITE_FAILED;
  return QB70_RESULT_DONE;
}

}  // namespace

void EraseUpperFlashMemorySpace(WDFDEVICE device, BOOLEAN includeExtraArea, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  *resultCode = QB70_RESULT_DONE;
  if (!caps.FirmwareUpdateSupported) {
    *resultCode = QB70_RESULT2_NOT_UPDATABLE_HERE;
    return;
  }
  // The vendor-protocol path is delegated before the long-operation count is taken here.
  if (caps.VortanProtocol) {
    EraseUpperFlashMemorySpaceStellaris(device, includeExtraArea, resultCode);
    return;
  }
  // Held until the end on every path that reaches it, including the refusals inside the loop.
  InterlockedIncrement(&context->LongOperationCount);
  UCHAR* fill = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  do {
    // Both values are checked before anything is allocated or written. A zero payload would make
    // an empty block, and a zero unit would make an endless address step.
    if (caps.FlashAddressUnit == 0 || caps.FlashMaxPayload == 0) {
      *resultCode = QB70_RESULT_NO_GEOMETRY;
      break;
    }
    fill = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, caps.FlashMaxPayload, QB70_POOL_TAG));
    if (fill == nullptr) {
      *resultCode = QB70_RESULT_NO_MEMORY;
      break;
    }
    // With `sameBlock` set, this one block of fill bytes is written again and again across the
    // whole writable space.
    RtlFillMemory(fill, caps.FlashMaxPayload, caps.FlashFillByte);
    if (!NT_SUCCESS(EnterBootloader(device))) {
      *resultCode = QB70_RESULT_ENTER_FAILED;
      break;
    }
    *resultCode = WriteFlashBlocks(device, fill, WritableFlashBytes(caps), true, &status);
    // Reached only after a successful enter; a failed enter leaves nothing to exit.
    ExitBootloader(device);
  } while (false);
  if (fill != nullptr) ExFreePoolWithTag(fill, QB70_POOL_TAG);
  InterlockedDecrement(&context->LongOperationCount);
}

void WriteEEPROMBasedOnCurrentFW(WDFDEVICE device, ULONG* resultCode) {
  PFDO_DATA context = FdoGetData(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  InterlockedIncrement(&context->LongOperationCount);
  *resultCode = QB70_RESULT_DONE;
  NTSTATUS status = STATUS_SUCCESS;
  // The vendor protocol has no rebuild here. The status is set so that the log records a failed
  // call.
  if (caps.VortanProtocol) {
    *resultCode = QB70_RESULT_REBUILD_NOT_HERE;
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (caps.FlashMaxPayload == 0) {
    *resultCode = QB70_RESULT_NO_GEOMETRY;
  } else {
    status = EnterBootloader(device);
    if (!NT_SUCCESS(status)) {
      *resultCode = QB70_RESULT_ENTER_FAILED;
    } else {
      *resultCode = RebuildChecksum(device, &status);
      // The bootloader is left whatever the rebuild returned, including a refusal.
      ExitBootloader(device);
    }
  }
  // A refusal (not blank, no geometry) is a failure even when no call failed.
  const bool failed = !NT_SUCCESS(status) || *resultCode != QB70_RESULT_DONE;
  qb70utils_LogResultStatus(context->FunctionalDeviceObject,
                            failed ? MSG_EEPROM_REWRITE_FAILED : MSG_EEPROM_REWRITE_SUCCEEDED, *resultCode, status);
  InterlockedDecrement(&context->LongOperationCount);
}
