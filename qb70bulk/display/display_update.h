// The display module's firmware update: a firmware file for the module's
// chip is checked, its image written into the chip's flash through the ROM
// loader, the new version recorded in the NVDS (tag 100), and the loader told
// that the image is complete.
//
// The image is loaded at the flash's WriteLow (0x1100) and written in blocks
// of NvdsWriteBlock bytes; the loader erases the application area first (15
// sectors of DisplaySectorSize from DisplayAppAddress). A block that fails is
// tried again after the loader was prepared afresh from the start of the
// block's sector, so a sector that did not take its data is erased and
// written again as a whole. The whole update is tried up to five times, the
// last three at 57600 baud.
//
// Runs at passive level on the sequential queue and blocks until it ends.
// Four settings under the driver's Parameters key are read at the start of
// every update: BTInitialConnectSpeed, BTUpdateConnectSpeed and uartfreq
// replace the detected link parameters in AuxState, numWriteRetry (default 5)
// is the number of attempts per block and of the version tag's write.
#pragma once

#include "core/device_context.h"
#include "display_results.h"
#include "firmware/firmware_file.h"

inline constexpr ULONG BTDISPLAY_UPDATE_PASSES = 5;
inline constexpr ULONG BTDISPLAY_UPDATE_FIRST_LOWERED_PASS = 2;
inline constexpr ULONG BTDISPLAY_UPDATE_ERASE_SECTORS = 15;
inline constexpr ULONG BTDISPLAY_UPDATE_DEFAULT_WRITE_RETRY = 5;
inline constexpr UCHAR BTDISPLAY_FIRMWARE_VERSION_TAG = 100;
// The microcontroller tags of display firmware files, by the chip's UART clock.
inline constexpr UCHAR BTDISPLAY_TAG_16MHZ[4] = {'Q', '9', '0', 'A'};
inline constexpr UCHAR BTDISPLAY_TAG_32MHZ[4] = {'Q', '9', '0', 'B'};
inline constexpr ULONG BTDISPLAY_FIRMWARE_FAMILY = 8;
inline constexpr ULONG BTDISPLAY_FIRMWARE_TARGET = 2;
// The serial flash's instruction codes the loader is given: read status,
// write enable, 4 KB sector erase, 32 KB block erase, chip erase, deep
// power-down, release from deep power-down, write status.
inline constexpr UCHAR BTDISPLAY_FLASH_OPCODES[8] = {0x18, 0x60, 0x67, 0x81, 0x02, 0xC7, 0xEC, 0x24};
inline constexpr ULONG BTDISPLAY_LOADER_CLOCK_HZ = 8000000;

// Updates the module's firmware from the request's file (opened for the
// requester, `file`). With the request's VerifyOnly set the file is only
// checked. `resultCode` receives the outcome (0x400001 on success); the
// return value is always success. Writes one event-log entry.
NTSTATUS BTDisplayQNUpdateDeviceFirmware(WDFDEVICE device, const QB70_UPDATE_REQUEST* request,
                                         const QB70_FIRMWARE_FILE* file, ULONG* resultCode);

// Takes the link down, brings it up again (at 57600 instead of 115200 when
// `lowerBaud` is set: AuxState's TargetBaud is lowered, and the caller puts
// it back) and prepares the ROM loader: program mode, the erase of
// `eraseCount` sectors from `eraseStart` (both non-zero), a session word, the
// loader's clock (always BTDISPLAY_LOADER_CLOCK_HZ, whatever `clockValue`
// says), the 8 `flashOpcodes`, two memory-map words, the image's length and
// CRC (each when non-zero), the load address (flash WriteLow) and the address
// the writing starts at. On success the link stays up; on failure it is
// taken down and `resultCode` tells the step. `flag` is not used. tx, rx and
// expected are bulk buffers of the caller.
NTSTATUS InitializeDeviceForUpdate(WDFDEVICE device, ULONG flag, BOOLEAN lowerBaud, ULONG eraseCount, ULONG eraseStart,
                                   ULONG clockValue, const UCHAR* flashOpcodes, ULONG imageLength, ULONG imageCrc,
                                   ULONG startAddress, UCHAR* tx, ULONG txSize, UCHAR* rx, ULONG rxSize,
                                   UCHAR* expected, ULONG expectedSize, ULONG* resultCode);
