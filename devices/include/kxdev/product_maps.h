// What the firmware of each product knows about itself: its memory map, its
// packet sizes and codes, and which commands and requests it implements.
// Written down here from the device's side, one row per product, so that the
// models never borrow the driver's own tables.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/nt_types.h"

namespace kxdev {

// Products whose firmware speaks the bootloader's bulk command protocol.
struct BootloaderMap {
  uint8_t packetSize = 12;  // every command and answer, in bytes

  // Flash: [0, flashHigh]; the bootloader lives below flashWriteLow and
  // refuses writes there. A write block is flashBlock bytes at an address
  // whose bits in flashAlignMask are clear.
  uint16_t flashWriteLow = 0;
  uint16_t flashHigh = 0;
  uint8_t flashUnit = 1;        // bytes per address
  uint16_t flashAlignMask = 0;
  uint8_t flashBlock = 8;
  uint8_t wordData = 0;         // flash kept as 24-bit words: data bytes,
  uint8_t wordPad = 0;          // then phantom bytes, per word

  uint16_t eepromLow = 0;       // EEPROM [eepromLow, eepromHigh]
  uint16_t eepromHigh = 0;
  uint8_t eepromUnit = 1;

  uint16_t space3Low = 0;       // a third space; absent when space3High is 0
  uint16_t space3High = 0;
  uint16_t space3AlignMask = 0;

  uint16_t firmwareVersionAddress = 0;  // flash, two bytes
  bool firmwareVersionLittleEndian = false;
  uint16_t serialAddress = 0;           // EEPROM, four bytes
  uint16_t checksumAddress = 0;         // EEPROM, three bytes
  bool reportsIdentity = false;         // the version answer carries the identity word
};

// One microcontroller's flash, as the vendor-request firmware streams and
// programs it.
struct VendorFlash {
  uint32_t readLow = 0;
  uint32_t writeLow = 0;
  uint32_t high = 0;
  uint32_t extraBytes = 0;     // an extra area right above `high`
  uint32_t sectorSize = 4096;  // the flash's erase unit, from readLow on
};

enum class SerialPlace {
  None,             // the unit has no serial number
  Memory,           // three 16-bit words in flash at serialLocation
  SimulatedEeprom,  // three 16-bit words in the simulated EEPROM at serialLocation
  Request,          // only through vendor request 9
};

// Products reached by vendor requests (and their bulk IN memory packets).
struct VendorMap {
  VendorFlash flash[2];  // per microcontroller
  uint8_t mcuCount = 1;

  uint32_t captureDataSize = 32;
  uint8_t captureCode = 3;
  uint8_t captureCode2 = 5;
  uint8_t progressCode = 4;
  uint32_t progressChunkSize = 0x100;  // a progress report's address lies this far past the bytes it carries
  bool wideCaptureAddress = false;  // 32-bit address, data from byte 8
  bool highAddressByte = false;     // address bits 16..23 after the data

  uint8_t memoryReadWidth = 4;      // bytes answered by request 53
  uint8_t addressAlignment = 1;     // request 53 and 71 addresses

  bool versionsByRequest = false;   // requests 2 and 3
  uint32_t firmwareVersionLocation = 0;   // 24 bits, little-endian, in flash
  uint32_t bootloaderVersionAddress = 0;  // 32 bits, big-endian, in flash

  SerialPlace serialPlace = SerialPlace::None;
  uint32_t serialLocation = 0;
  uint8_t serialLength = 4;
  bool serialByRequest = false;      // request 9 answers serialLength bytes

  bool simulatedEeprom = false;      // request 70
  uint16_t simulatedEepromIndex = 0;

  uint32_t checksumAddress = 0;      // four bytes, little-endian
  bool unlockHandshake = false;      // request 10
  bool bulkModeSwitch = false;       // requests 80 and 81
  bool dfuRomQuery = false;          // request 94
  bool displayBridge = false;        // the UART bridge of a display module (requests 0x48 to 0x4D)
};

// The map of a product type; nullopt for a type of the other protocol or an
// unknown type.
std::optional<BootloaderMap> BootloaderMapOfProduct(ULONG productType);
std::optional<VendorMap> VendorMapOfProduct(ULONG productType);

}  // namespace kxdev
