// What the driver knows of the flash of one microcontroller of a product
// that programs its own flash (the vendor protocol), and of the packets its
// firmware sends about that flash: the memory packets of a flash stream and
// the progress reports of a write share one layout.
//
//   byte 0          the packet's code
//   bytes 1..4      wide addresses: the 32-bit address; the data from byte 8
//   bytes 1..2      otherwise: address bits 0..15; the data from byte 3
//   data            CaptureDataSize bytes
//   after the data  with HighAddressByte (and narrow addresses): bits 16..23
#pragma once

#include "core/device_context.h"

// The flash parameters of one microcontroller.
struct QB70_MCU_FLASH {
  ULONG ReadLow;
  ULONG WriteLow;
  ULONG High;
  ULONG ExtraAreaPresent;
  ULONG ExtraAreaExcluded;
  ULONG ExtraAreaUnitCount;
  ULONG ExtraAreaUnitSize;
  ULONG UpdateSectorSize;
  BOOLEAN HighAddressByte;
  BOOLEAN WideCaptureAddress;
  ULONG ProgressChunkSize;
  ULONG PacketTimeMs;
  ULONG CaptureDataSize;
};

// The write time allowed per bulk OUT packet when the record gives none.
inline constexpr ULONG QB70_DEFAULT_PACKET_TIME_MS = 35;
// The largest sector a sector record holds.
inline constexpr ULONG QB70_SECTOR_RECORD_DATA = 4096;

// The flash of microcontroller `mcuIndex`: its MCU entry on a product with
// several (ExtraMcuCount not 0), else the shared fields. False when the
// record has no such entry or no layout.
bool Qb70McuFlashOf(const BASIC_CAPS& caps, ULONG mcuIndex, QB70_MCU_FLASH* flash);

// The extra area above High, when it counts (present and not excluded).
inline ULONG64 Qb70ExtraAreaBytes(const QB70_MCU_FLASH& f) {
  return f.ExtraAreaPresent != 0 && f.ExtraAreaExcluded == 0
             ? static_cast<ULONG64>(f.ExtraAreaUnitSize) * f.ExtraAreaUnitCount
             : 0;
}

// The bytes of the device's flash image: ReadLow to High and the extra area.
inline ULONG64 Qb70DeviceImageBytes(const QB70_MCU_FLASH& f) {
  return static_cast<ULONG64>(f.High) - f.ReadLow + 1 + Qb70ExtraAreaBytes(f);
}

inline ULONG Qb70PacketTimeMs(const QB70_MCU_FLASH& f) {
  return f.PacketTimeMs != 0 ? f.PacketTimeMs : QB70_DEFAULT_PACKET_TIME_MS;
}

// Whether a write opened at `address` carries address bits 16..31.
inline bool Qb70WideWriteAddress(const QB70_MCU_FLASH& f) { return f.HighAddressByte || f.WideCaptureAddress; }

// Where a packet's data start, and how long a packet of the layout is.
inline ULONG Qb70CaptureDataOffset(const QB70_MCU_FLASH& f) { return f.WideCaptureAddress ? 8 : 3; }
inline ULONG64 Qb70CapturePacketBytes(const QB70_MCU_FLASH& f) {
  return static_cast<ULONG64>(Qb70CaptureDataOffset(f)) + f.CaptureDataSize +
         (f.HighAddressByte && !f.WideCaptureAddress ? 1 : 0);
}

// The address a packet carries; the packet holds Qb70CapturePacketBytes.
ULONG Qb70CaptureAddress(const QB70_MCU_FLASH& f, const UCHAR* packet);

// A device mutex taken and given back (passive level; the device's mutexes
// may be taken again by the thread that holds them).
void Qb70LockMutex(PKMUTEX mutex);
void Qb70UnlockMutex(PKMUTEX mutex);

// Sleeps for `ms` milliseconds, or waits as long for `event`: true when the
// event came.
void Qb70DelayMs(ULONG ms);
bool Qb70WaitMs(PKEVENT event, ULONG ms);
// Milliseconds since the system started.
ULONG64 Qb70NowMs();
