// Which products a firmware file is for: the header fields each product's
// update takes (family code, target code, microcontroller tag) and the sizes
// its flash allows. The flash geometry comes from the product's capability
// records; the header rules are kxfw's own table, written from the update
// procedures' description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_format.h"

namespace kxfw {

enum class UpdatePath { Bootloader, VendorProtocol, DisplayModule, None };

struct ProductFlash {
  uint32_t readLow = 0;
  uint32_t writeLow = 0;
  uint32_t high = 0;
  uint32_t addressUnit = 1;
  uint64_t extraAreaBytes = 0;  // counted in the size a device takes
  uint32_t maxPayload = 0;
  uint8_t fillByte = 0xFF;
  bool padToFlash = false;
  uint32_t readGroupData = 0;   // with readGroupPad: pad bytes that reads skip
  uint32_t readGroupPad = 0;
  uint32_t sectorSize = 0;      // vendor protocol: the unit compared and written
  uint32_t packetSize = 0;      // vendor protocol: a bulk OUT packet
  uint64_t erasedFromWriteLow = 0;  // display: bytes from writeLow the loader's erase covers
  uint64_t WritableBytes() const { return (uint64_t{high} - writeLow + 1) * addressUnit; }
  // The largest file the driver reads for the product.
  uint64_t FileSizeLimit() const { return (uint64_t{high} - readLow + 1) * addressUnit + kHeaderSize + extraAreaBytes; }
};

struct ProductInfo {
  unsigned productType = 0;
  UpdatePath path = UpdatePath::None;
  ProductFlash flash;
};

// 1..28; anything else gives a product with no update path.
ProductInfo ProductOf(unsigned productType);

// The header fields a file for the product gets by default: the first row of
// its header rule, the flash's lowest writable address as load address, and
// for the bootloader products the checksum the device will keep for
// `payload` (the byte sum of the written flash as the device reads it back).
HeaderFields DefaultFields(const ProductInfo& product, const std::vector<uint8_t>& payload);

// The header fields of a file for the display module's chip on a UART clock
// of `uartClockMHz` (16 or 32; other clocks get the 16 MHz tag).
HeaderFields DisplayFields(uint32_t uartClockMHz);

// The product types whose update would take the file, judged by its header
// and payload size (for the display module: the payload as it is sent, when
// the file is plain).
std::vector<unsigned> ProductsFitting(const FileSummary& file);

}  // namespace kxfw
