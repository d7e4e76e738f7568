// Writing the display image into the chip's flash, block by block. A block
// the loader does not take is tried again after the loader was prepared
// afresh from the start of the block's sector: that sector (and every one
// after it) is erased again and written again from its first byte, so a
// half-programmed sector never stays behind. A block gets its attempts in
// all, counted across the recoveries that write the blocks before it in its
// sector again: a block that never takes its data ends the pass instead of
// sending the writing round its sector for ever.
#include "core/trace.h"
#include "display_update_internal.h"
#include "nvds.h"

using namespace btdisplay;

namespace {

constexpr ULONG kBlockTimeoutMs = 100;
constexpr ULONG kBlockPostDelayMs = 10;
constexpr ULONG kFailedBlockPauseMs = 100;

// Where the writing stands: the image position (always the flash address
// less WriteLow), the sector being written and the flash address it starts
// at (the first sector starts at WriteLow); and the attempts spent on the
// furthest block that failed, which go on counting while a recovery writes
// the blocks before it again.
struct WriteCursor {
  ULONG Position;
  ULONG Sector;
  ULONG SectorAddress;
  ULONG Attempts;
  ULONG FailedAt;  // image position of that block; kNoFailure when none
};
constexpr ULONG kNoFailure = 0xFFFFFFFF;

// The flash address sector `k` (k >= 1) starts at.
ULONG SectorStart(const AUX_STATE& aux, ULONG writeLow, ULONG k) {
  return k * aux.DisplaySectorSize + (aux.DisplaySectorSize & writeLow);
}

// Prepares the loader again from the start of the cursor's sector and moves
// the cursor there. False when that cannot be done.
bool RecoverSector(UpdatePass& pass, const AUX_STATE& aux, ULONG writeLow, WriteCursor* cursor) {
  if (cursor->SectorAddress < writeLow || cursor->SectorAddress - writeLow > cursor->Position) return false;
  const ULONG eraseStart = cursor->Sector == 0 ? aux.DisplayAppAddress : cursor->SectorAddress;
  ULONG recovery = BTDISPLAY_RESULT_SUCCESS;
  const NTSTATUS status = PrepareLoader(pass, BTDISPLAY_UPDATE_ERASE_SECTORS - cursor->Sector, eraseStart,
                                        cursor->SectorAddress, &recovery);
  if (!NT_SUCCESS(status)) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: recovery of sector %u failed: 0x%x", cursor->Sector,
                recovery);
    return false;
  }
  cursor->Position = cursor->SectorAddress - writeLow;
  return true;
}

// After a failed block: the pause, then a recovery while attempts are left.
// Returns the result code that ends the pass, or success to go on.
ULONG AfterFailedBlock(UpdatePass& pass, const AUX_STATE& aux, ULONG writeLow, WriteCursor* cursor) {
  ++cursor->Attempts;
  if (cursor->FailedAt == kNoFailure || cursor->Position > cursor->FailedAt) cursor->FailedAt = cursor->Position;
  SleepMs(kFailedBlockPauseMs);
  if (cursor->Attempts >= pass.BlockAttempts) return BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
  if (cursor->Sector >= BTDISPLAY_UPDATE_ERASE_SECTORS) return BTDISPLAY_RESULT_BAD_GEOMETRY;
  if (!RecoverSector(pass, aux, writeLow, cursor)) return BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
  return BTDISPLAY_RESULT_SUCCESS;
}

}  // namespace

NTSTATUS btdisplay::PrepareLoader(UpdatePass& pass, ULONG eraseCount, ULONG eraseStart, ULONG startAddress,
                                  ULONG* resultCode) {
  LinkBuffers& b = pass.Buffers;
  return InitializeDeviceForUpdate(b.Device, 0, pass.LowerBaud, eraseCount, eraseStart, BTDISPLAY_LOADER_CLOCK_HZ,
                                   BTDISPLAY_FLASH_OPCODES, pass.Image.Length, pass.Image.Crc, startAddress, b.Tx,
                                   b.Size, b.Rx, b.Size, b.Expected, b.Size, resultCode);
}

ULONG btdisplay::WriteDisplayImage(UpdatePass& pass) {
  WDFDEVICE device = pass.Buffers.Device;
  PFDO_DATA context = FdoGetData(device);
  const AUX_STATE& aux = Aux(context);
  const ULONG writeLow = context->BasicCaps.FlashWriteLow;
  pass.Position = 0;
  if (aux.DisplaySectorSize == 0 || aux.NvdsWriteBlock == 0) return BTDISPLAY_RESULT_BAD_GEOMETRY;
  WriteCursor cursor{0, 0, writeLow, 0, kNoFailure};
  while (cursor.Position < pass.Image.Length) {
    pass.Position = cursor.Position;
    const ULONG remaining = pass.Image.Length - cursor.Position;
    const ULONG block = remaining < aux.NvdsWriteBlock ? remaining : aux.NvdsWriteBlock;
    ULONG written = 0, result = BTDISPLAY_RESULT_SUCCESS;
    const NTSTATUS status =
        BTDisplayQNWriteData(device, aux.UartFreqMHz, aux.InitialBaud, aux.TargetBaud, kBlockTimeoutMs,
                             kBlockPostDelayMs, pass.Image.Bytes + cursor.Position, block, &written, &result);
    if (!NT_SUCCESS(status) || result != BTDISPLAY_RESULT_SUCCESS) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_DISPLAY, "update: block at image offset 0x%x failed: 0x%x, 0x%x",
                  cursor.Position, status, result);
      result = AfterFailedBlock(pass, aux, writeLow, &cursor);
      if (result != BTDISPLAY_RESULT_SUCCESS) return result;
      continue;
    }
    if (written != block) return BTDISPLAY_RESULT_BLOCK_WRITE_FAILED;
    // Past every block that failed: the next failure counts afresh.
    if (cursor.FailedAt != kNoFailure && cursor.Position >= cursor.FailedAt) {
      cursor.Attempts = 0;
      cursor.FailedAt = kNoFailure;
    }
    cursor.Position += block;
    if ((writeLow + cursor.Position) % aux.DisplaySectorSize == 0) {
      ++cursor.Sector;
      cursor.SectorAddress = SectorStart(aux, writeLow, cursor.Sector);
    }
  }
  pass.Position = cursor.Position;
  return BTDISPLAY_RESULT_SUCCESS;
}
