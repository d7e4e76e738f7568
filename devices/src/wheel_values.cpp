#include "kxdev/wheel_values.h"

#include <algorithm>
#include <array>
#include <optional>

#include "kxdev/product_maps.h"
#include "kxfamily/protocol.h"

namespace kxdev {

namespace {

// Index = product type. Bootloader products keep an 8-bit bootloader version
// and a 3-byte checksum; where the checksum's top byte is 0xFF the unit left
// the factory with a blank top byte, so its checksum may be rebuilt in place.
// Product 4's checksum was never written (all blank).
constexpr std::array<WheelValues, 29> kValues = {{
    {},                                                      // unused
    {0x0214, 0x11, 0x0104A3F1, 0xFF3A71, 0, 0, 0, 0},        // 1
    {0x0306, 0x21, 0x0204B712, 0x01C5E2, 0, 0, 0, 0},        // 2
    {0x0122, 0x13, 0x0304C823, 0xFF4B82, 0, 0, 0, 0},        // 3
    {0x0411, 0x14, 0x0404D934, 0xFFFFFF, 0x0A14, 0, 0, 0},   // 4
    {0x0125, 0x15, 0x0504EA45, 0xFF5C93, 0, 0, 0, 0},        // 5
    {0x00002E, 9, 0x0604FB56, 0x0006A1C3, 0, 0, 0, 0},      // 6
    {0x0107, 8, 0, 0x0007B2D4, 0, 0, 0, 0},                  // 7: no serial number
    {0x00002D, 9, 0x08051C78, 0x0008C3E5, 0, 0, 0, 0},       // 8
    {0x0901, 0x19, 0x09052D89, 0xFF6DA4, 0, 0, 0, 0},        // 9
    {0x0110, 3, 0x0A053E9A, 0x000AD4F6, 0, 0, 0, 0},         // 10
    {0x0111, 3, 0, 0x000BE507, 0, 0, 0, 0},                  // 11: no serial number
    {0x000031, 2, 0x0C0560BC, 0x000CF618, 0, 0, 0, 0},       // 12
    {0x0113, 3, 0, 0x000D0729, 0, 0, 0, 0},                  // 13: no serial number
    {0x000032, 2, 0x0E0582DE, 0x000E183A, 0, 0, 0, 0},       // 14
    {0x0115, 3, 0, 0x000F294B, 0, 0, 0, 0},                  // 15: no serial number
    {0x000033, 2, 0x100504F0, 0x00103A5C, 0, 0, 0, 0},       // 16
    {0x0117, 2, 0x110500A1B2C3, 0x00114B6D, 0, 0, 0, 0},     // 17
    {0x0118, 2, 0, 0x00125C7E, 0, 0, 0, 0},                  // 18: no serial number
    {0x0119, 8, 0, 0x00136D8F, 0, 0, 0, 0},                  // 19: no serial number
    {0x0120, 2, 0x140500C3D4E5, 0x00147E90, 0, 0, 0, 0},     // 20
    {0x000034, 2, 0x150526F1, 0x00158FA1, 0, 0, 0, 0},       // 21
    {0x1604, 0x22, 0x160537A2, 0xFF7EB5, 0, 0, 0, 0},        // 22
    {0x0123, 2, 0x170500E5F607, 0x0017A1B2, 0, 0, 0x0031, 1},  // 23
    {0x0124, 3, 0, 0x0018B2C3, 0, KX_DFU_ROM_ID, 0, 0},         // 24: no serial number
    {0x0125, 3, 0, 0x0019C3D4, 0, 0, 0, 0},                  // 25: no serial number
    {0x0126, 2, 0x1A0500F70819, 0x001AD4E5, 0, 0, 0, 0},     // 26
    {0x2703, 0x27, 0x1B0548B3, 0xFF8FC6, 0, 0, 0, 0},        // 27
    {0x2802, 0x28, 0x1C0559C4, 0xFF90D7, 0, 0, 0, 0},        // 28
}};

constexpr size_t kSimulatedEepromSize = 64;

void PutWord(std::vector<uint8_t>& bytes, size_t at, uint16_t word) {
  bytes[at] = static_cast<uint8_t>(word & 0xFF);
  bytes[at + 1] = static_cast<uint8_t>(word >> 8);
}

}  // namespace

const WheelValues& ValuesOfProduct(ULONG productType) {
  return productType < kValues.size() ? kValues[productType] : kValues[0];
}

std::vector<uint8_t> SerialWords(uint32_t serial) {
  return {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial >> 16), 0,
          static_cast<uint8_t>(serial >> 24), 0};
}

std::vector<uint8_t> SimulatedEepromOfProduct(ULONG productType) {
  const std::optional<VendorMap> map = VendorMapOfProduct(productType);
  if (!map || !map->simulatedEeprom) return {};
  std::vector<uint8_t> bytes(kSimulatedEepromSize, 0xFF);
  // The serial number lies at offset 0 or 4; the signature ("KX") and the
  // product type take the first free words of the 16-byte identity block.
  const bool serialHere = map->serialPlace == SerialPlace::SimulatedEeprom;
  const size_t header = serialHere && map->serialLocation == 0 ? 6 : 0;
  bytes[header] = 'K';
  bytes[header + 1] = 'X';
  PutWord(bytes, header + 2, static_cast<uint16_t>(productType));
  if (serialHere) {
    const std::vector<uint8_t> words = SerialWords(static_cast<uint32_t>(ValuesOfProduct(productType).serial));
    std::copy(words.begin(), words.end(), bytes.begin() + map->serialLocation);
  }
  // Settings: rotation range in degrees, force gain and centring spring in
  // percent, dead zone in counts.
  PutWord(bytes, 16, 900);
  PutWord(bytes, 18, 100);
  PutWord(bytes, 20, 50);
  PutWord(bytes, 22, 2);
  return bytes;
}

}  // namespace kxdev
