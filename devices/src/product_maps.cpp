#include "kxdev/product_maps.h"

namespace kxdev {

namespace {

// ---- bootloader products

// 8 KB parts: bootloader below 0x1000, 8-byte blocks, EEPROM at 0x8000.
BootloaderMap SmallPic(uint16_t eepromHigh) {
  BootloaderMap m;
  m.flashWriteLow = 0x1000;
  m.flashHigh = 0x1FFF;
  m.flashAlignMask = 7;
  m.flashBlock = 8;
  m.eepromLow = 0x8000;
  m.eepromHigh = eepromHigh;
  m.firmwareVersionAddress = 0x1012;
  m.serialAddress = 0x8003;
  m.checksumAddress = 0x8000;
  return m;
}

// 16 KB parts: bootloader below 0x2000, 256 bytes of EEPROM.
BootloaderMap LargePic() {
  BootloaderMap m = SmallPic(0x80FF);
  m.flashWriteLow = 0x2000;
  m.flashHigh = 0x3FFF;
  m.firmwareVersionAddress = 0x2012;
  return m;
}

// Product 2: 36-byte packets, 32-byte rows, a configuration space above the
// flash.
BootloaderMap RowPic() {
  BootloaderMap m = SmallPic(0x801F);
  m.packetSize = 36;
  m.flashWriteLow = 0x14C0;
  m.flashHigh = 0x3FBF;
  m.flashAlignMask = 31;
  m.flashBlock = 32;
  m.space3Low = 0x3FC0;
  m.space3High = 0x4000;
  m.space3AlignMask = 63;
  m.firmwareVersionAddress = 0x1700;
  return m;
}

// Product 4: a 24-bit word machine. Two addresses per word, each word kept as
// three data bytes and a phantom byte; 16-bit EEPROM words.
BootloaderMap WordMachine() {
  BootloaderMap m;
  m.flashWriteLow = 0x1400;
  m.flashHigh = 0xA3FF;
  m.flashUnit = 2;
  m.flashAlignMask = 3;
  m.flashBlock = 8;
  m.wordData = 3;
  m.wordPad = 1;
  m.eepromLow = 0xA400;
  m.eepromHigh = 0xA47F;
  m.eepromUnit = 2;
  m.firmwareVersionAddress = 0xA3FE;
  m.firmwareVersionLittleEndian = true;
  m.serialAddress = 0xA402;
  m.checksumAddress = 0xA400;
  m.reportsIdentity = true;
  return m;
}

// ---- vendor-request products

constexpr uint32_t kExtraArea = 0x400;

// 128 KB parts with a bootloader below 0x2800, versions kept in flash, the
// bootloader version read through a memory packet, 24-bit addresses.
// Updates need the unlock handshake.
VendorMap HighFlash() {
  VendorMap m;
  m.flash[0] = {0, 0x2800, 0x1FBFF, kExtraArea, 0x400};
  m.highAddressByte = true;
  m.memoryReadWidth = 2;
  m.firmwareVersionLocation = 0x1FBF8;
  m.bootloaderVersionAddress = 0x27FC;
  m.serialPlace = SerialPlace::Memory;
  m.serialLocation = 0x1FC00;
  m.checksumAddress = 0x1FBFC;
  m.unlockHandshake = true;
  return m;
}

// 32 KB parts, versions by request, no serial number.
VendorMap SmallFlash() {
  VendorMap m;
  m.flash[0] = {0, 0x2000, 0x7FFF, 0};
  m.memoryReadWidth = 2;
  m.versionsByRequest = true;
  m.checksumAddress = 0x7FFC;
  return m;
}

// 64 KB parts with an extra area, word-aligned reads, a simulated EEPROM.
VendorMap MidFlash(SerialPlace serial) {
  VendorMap m;
  m.flash[0] = {0, 0x2000, 0xFFFF, kExtraArea};
  m.addressAlignment = 4;
  m.versionsByRequest = true;
  m.simulatedEeprom = true;
  m.serialPlace = serial;
  m.serialLocation = serial == SerialPlace::SimulatedEeprom ? 4 : 0;
  m.checksumAddress = 0xFFFC;
  return m;
}

// Parts with a six-byte serial number read by request (its low four bytes
// also sit at the start of the simulated EEPROM).
VendorMap LongSerial() {
  VendorMap m = MidFlash(SerialPlace::SimulatedEeprom);
  m.serialLocation = 0;
  m.serialLength = 6;
  m.serialByRequest = true;
  return m;
}

// The products with a DFU companion: 1 MB of flash high in the address space,
// 256-byte memory packets with 32-bit addresses.
VendorMap DfuFlash() {
  VendorMap m;
  m.flash[0] = {0x14000000, 0x14000000, 0x140FFFFF, 0, 0x1000};
  m.progressChunkSize = 0x200;
  m.captureDataSize = 0x100;
  m.wideCaptureAddress = true;
  m.addressAlignment = 4;
  m.versionsByRequest = true;
  m.simulatedEeprom = true;
  m.simulatedEepromIndex = 1;
  m.checksumAddress = 0xFFFC;
  return m;
}

}  // namespace

std::optional<BootloaderMap> BootloaderMapOfProduct(ULONG productType) {
  switch (productType) {
    case 1:
    case 5:
      return SmallPic(0x807F);
    case 2:
      return RowPic();
    case 3:
      return SmallPic(0x803F);
    case 4:
      return WordMachine();
    case 9:
    case 22:
    case 27:
    case 28:
      return LargePic();
    default:
      return std::nullopt;
  }
}

std::optional<VendorMap> VendorMapOfProduct(ULONG productType) {
  switch (productType) {
    case 6:
    case 8:
    case 12:
    case 14:
    case 16:
    case 21:
      return HighFlash();
    case 7:
    case 19:
      return SmallFlash();
    case 10:
      return MidFlash(SerialPlace::SimulatedEeprom);
    case 11:
    case 13:
    case 15:
      return MidFlash(SerialPlace::None);
    case 17:
    case 20:
    case 26:
      return LongSerial();
    case 18: {
      VendorMap m = LongSerial();
      m.flash[0] = {0, 0x1100, 0x1E000, 0};
      m.serialPlace = SerialPlace::None;
      m.serialByRequest = false;
      m.bulkModeSwitch = true;
      m.displayBridge = true;
      return m;
    }
    case 23: {
      VendorMap m = LongSerial();
      m.mcuCount = 2;
      m.flash[1] = {0, 0, 0x3FFF, 0, 0x400};
      m.bulkModeSwitch = true;
      return m;
    }
    case 24: {
      VendorMap m = DfuFlash();
      m.dfuRomQuery = true;
      return m;
    }
    case 25: {
      VendorMap m = DfuFlash();
      m.captureCode = 6;
      m.progressCode = 7;
      m.captureCode2 = 8;
      return m;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kxdev
