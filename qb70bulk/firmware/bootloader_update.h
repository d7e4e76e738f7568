// The long firmware operations of the products that speak the bootloader
// protocol: the update from a file, the erase of the application flash, the
// rebuild of the firmware checksum the device keeps, and the flash (and
// EEPROM) memory images. Each is one blocking call made from the sequential
// queue; each reports a result code (update_results.h) besides its status.
// The request handlers stay thin: they copy their records, preset the
// result code and call these.
#pragma once

#include "firmware_file.h"

// Updates the firmware from the request's file (opened for the requester,
// `file`). `mcuNumber` is what GetMCUNumberFromFileHeader found. Writes one
// event-log entry for the bootloader products.
void UpdateDeviceFirmware(WDFDEVICE device, const QB70_UPDATE_REQUEST* request, const QB70_FIRMWARE_FILE* file,
                          ULONG mcuNumber, ULONG* resultCode);
// Writes the fill byte over the whole writable flash.
void EraseUpperFlashMemorySpace(WDFDEVICE device, BOOLEAN includeExtraArea, ULONG* resultCode);
// Recomputes the firmware checksum the device keeps from its flash, when the
// stored one is blank. Writes one event-log entry.
void WriteEEPROMBasedOnCurrentFW(WDFDEVICE device, ULONG* resultCode);
// Flash image from ReadLow to High, then the 32-bit byte sum of it, then the
// result code. `requiredSize` receives what the image needs, `bytesWritten`
// what was filled.
void SaveFlashMemorySpace(WDFDEVICE device, UCHAR* output, ULONG outputSize, ULONG* requiredSize, ULONG* resultCode,
                          ULONG* bytesWritten);
// Flash image, EEPROM image, the byte sum of the flash image, the result code.
void SaveFlashEEPROMMemorySpaces(WDFDEVICE device, UCHAR* output, ULONG outputSize, ULONG* requiredSize,
                                 ULONG* resultCode, ULONG* bytesWritten);
