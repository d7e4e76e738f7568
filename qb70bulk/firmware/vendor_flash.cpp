/*
 * Copies one microcontroller's flash parameters out of the capability record, reads the address a
 * memory or progress packet carries, and wraps the kernel mutex, delay, wait and clock calls the
 * update steps use. The delay and wait helpers turn milliseconds into negative 100-ns counts,
 * which the kernel reads as intervals relative to now.
 */
#include "vendor_flash.h"

bool Qb70McuFlashOf(const BASIC_CAPS& caps, ULONG mcuIndex, QB70_MCU_FLASH* flash) {
  const DEVICE_LAYOUT* layout = caps.DeviceLayout;
  if (layout == nullptr) return false;
  QB70_MCU_FLASH& f = *flash;
  // A product with one microcontroller ignores mcuIndex: its range comes from the record's own
  // Flash fields and the rest from the layout's shared fields.
  if (caps.ExtraMcuCount == 0) {
    f.ReadLow = caps.FlashReadLow;
    f.WriteLow = caps.FlashWriteLow;
    f.High = caps.FlashHigh;
    f.ExtraAreaPresent = layout->ExtraAreaPresent;
    f.ExtraAreaExcluded = layout->ExtraAreaExcluded;
    f.ExtraAreaUnitCount = layout->ExtraAreaUnitCount;
    f.ExtraAreaUnitSize = layout->ExtraAreaUnitSize;
    f.UpdateSectorSize = layout->UpdateSectorSize;
    f.HighAddressByte = layout->HighAddressByte != 0;
    f.WideCaptureAddress = layout->WideCaptureAddress != 0;
    f.ProgressChunkSize = layout->ProgressChunkSize;
    f.PacketTimeMs = layout->PacketTimeMs;
    f.CaptureDataSize = layout->CaptureDataSize;
    return true;
  }
  // The index is checked before Mcu is read, so no index reaches past the table's entries.
  if (mcuIndex >= QB70_MCU_ENTRY_COUNT) return false;
  const MCU_ENTRY& m = layout->Mcu[mcuIndex];
  f.ReadLow = m.FlashReadLow;
  f.WriteLow = m.FlashWriteLow;
  f.High = m.FlashHigh;
  f.ExtraAreaPresent = m.ExtraAreaPresent;
  f.ExtraAreaExcluded = m.ExtraAreaExcluded;
  f.ExtraAreaUnitCount = m.ExtraAreaUnitCount;
  f.ExtraAreaUnitSize = m.ExtraAreaUnitSize;
  f.UpdateSectorSize = m.UpdateSectorSize;
  f.HighAddressByte = m.HighAddressByte != 0;
  f.WideCaptureAddress = m.WideCaptureAddress != 0;
  f.ProgressChunkSize = m.ProgressChunkSize;
  f.PacketTimeMs = m.PacketTimeMs;
  f.CaptureDataSize = m.CaptureDataSize;
  return true;
}

ULONG Qb70CaptureAddress(const QB70_MCU_FLASH& f, const UCHAR* packet) {
  // Wide layout: bytes 1..4 hold the address low byte first, e.g. 00 10 02 00 gives 0x21000.
  if (f.WideCaptureAddress)
    return static_cast<ULONG>(packet[1]) | static_cast<ULONG>(packet[2]) << 8 | static_cast<ULONG>(packet[3]) << 16 |
           static_cast<ULONG>(packet[4]) << 24;
  ULONG address = static_cast<ULONG>(packet[1]) | static_cast<ULONG>(packet[2]) << 8;
  // With HighAddressByte, bits 16..23 sit right after the data: with CaptureDataSize 4 that is
  // byte 3+4=7, so bytes 1..2 = 34 12 and byte 7 = 05 give 0x51234.
  if (f.HighAddressByte) address |= static_cast<ULONG>(packet[Qb70CaptureDataOffset(f) + f.CaptureDataSize]) << 16;
  return address;
}

void Qb70LockMutex(PKMUTEX mutex) { KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr); }
void Qb70UnlockMutex(PKMUTEX mutex) { KeReleaseMutex(mutex, FALSE); }

void Qb70DelayMs(ULONG ms) {
  LARGE_INTEGER interval;
  // For example, 35 ms becomes -350000 units of 100 ns.
  interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool Qb70WaitMs(PKEVENT event, ULONG ms) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  // A timeout returns STATUS_TIMEOUT, which is not STATUS_SUCCESS, so it reads as false.
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Interrupt time counts in 100-ns units, so dividing by 10000 gives milliseconds.
ULONG64 Qb70NowMs() { return KeQueryInterruptTime() / 10000; }
