// The values a real unit of each product type reports: versions, serial
// number, stored checksum, identity words and the simulated EEPROM. Chosen
// once, here; the models put them where each product keeps them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nt_types.h"

namespace kxdev {

struct WheelValues {
  uint32_t firmwareVersion = 0;    // 16 bits (24 bits where kept in flash as 24 bits)
  uint32_t bootloaderVersion = 0;  // 8 bits on the bootloader products
  uint64_t serial = 0;             // 4 or 6 bytes; 0: the unit has none
  uint32_t checksum = 0;           // 3 bytes on the bootloader products, else 4
  uint16_t identityWord = 0;       // reported by the bootloader of product 4
  uint32_t dfuRomId = 0;           // product 24: vendor id (low half), product id (high half)
  uint32_t secondMcuFirmwareVersion = 0;  // product 23, microcontroller 1
  uint32_t secondMcuBootloaderVersion = 0;
};

// The values of a product type (all zero for an unknown type).
const WheelValues& ValuesOfProduct(ULONG productType);

// The simulated EEPROM of a product (64 bytes), empty when it has none:
// a signature word, the product type, the serial number where the product
// keeps it there, and a few settings.
std::vector<uint8_t> SimulatedEepromOfProduct(ULONG productType);

// Three 16-bit little-endian words that carry a 32-bit serial number: its
// low half, then byte 2, then byte 3, each in the low byte of a word.
std::vector<uint8_t> SerialWords(uint32_t serial);

}  // namespace kxdev
