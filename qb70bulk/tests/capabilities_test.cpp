// The capability records: every field of every product type against the
// values the records must carry, written here independently of the driver's
// table as one expression per field and read back by byte offset; the
// instance-string bound, the display settings, allocation failures and
// unknown product types.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/capabilities.h"
#include "core/product_identity.h"
#include "host/kxwbulk_host.h"

namespace {

// ---------------------------------------------------------------- groups

bool In(ULONG t, std::initializer_list<ULONG> types) {
  // Returns true on the first match in the list, so a duplicate entry changes nothing and an empty
  // list always gives false.
  for (ULONG x : types)
    if (x == t) return true;
  return false;
}
// Both ends are inclusive, so Within(17, 10, 17) is true; if first is above last no value is
// inside.
bool Within(ULONG t, ULONG first, ULONG last) { return t >= first && t <= last; }
// Bootloader-protocol products.
bool B(ULONG t) { return In(t, {1, 2, 3, 4, 5, 9, 22, 27, 28}); }
// Vendor-protocol products.
bool V(ULONG t) { return In(t, {6, 7, 8}) || Within(t, 10, 17) || Within(t, 19, 21) || Within(t, 23, 26); }
// Type 18 is in neither B nor V, so V18(18) is true while V(18) is false; many vendor fields below
// use V18 so that type 18 shares them, while VortanProtocol uses V alone.
bool V18(ULONG t) { return V(t) || t == 18; }

// ---------------------------------------------------------------- inputs

constexpr USHORT kBcdUsb = 0x0210;
// The default release number; with it, BoardRevision is expected to be 1 for types 18 and 19, and
// DeviceRelease to read back 0x0100.
constexpr USHORT kBcdDevice = 0x0100;
// The IN and OUT pipe sizes handed to every build; they must reappear as InMaxPacketSize and
// OutMaxPacketSize, and as MaxPacket for types outside B.
constexpr ULONG kInPipe = 64;
constexpr ULONG kOutPipe = 32;

// Value-initialised, so every descriptor field not set below is zero; the product id comes from
// the same Qb70ProductIdOfType that the expected ProductId field uses, so the two always agree.
USB_DEVICE_DESCRIPTOR DescriptorOf(ULONG type, USHORT bcdDevice = kBcdDevice) {
  USB_DEVICE_DESCRIPTOR d{};
  d.bLength = sizeof d;
  d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  d.bcdUSB = kBcdUsb;
  d.idVendor = QB70_FAMILY_VENDOR_ID;
  d.idProduct = Qb70ProductIdOfType(type);
  d.bcdDevice = bcdDevice;
  d.bNumConfigurations = 1;
  return d;
}

// ---------------------------------------------------------------- expected values

struct FieldValue {
  // Byte offset of the field from the start of its record.
  size_t offset;
  // Field width in bytes, from 1 to 8, as ReadLittleEndian expects.
  size_t width;
  const char* name;
  // Expected value for a given product type; a bool expression yields 0 or 1.
  uint64_t (*expected)(ULONG t);
};
// The expression becomes a captureless lambda, which converts to the plain function pointer in
// FieldValue; (void)t keeps expressions that ignore the type, such as a constant, free of
// unused-parameter warnings.
#define FIELD(offset, width, name, expr) \
  FieldValue { offset, width, name, [](ULONG t) -> uint64_t { (void)t; return (expr); } }

// Fields of BASIC_CAPS by offset; bytes named by no entry must read zero unless the test marks
// them covered itself, as it does for the instance string at 0x00C, the class identifier at 0x298
// and the two references at 0x340 and 0x348. In "flash High" every type from 1 to 28 is named by
// one branch, so the last value is left for any other type.
const FieldValue kBasicCaps[] = {
    FIELD(0x000, 4, "CapsRecordVersion", 1),
    FIELD(0x004, 4, "CapsRecordSize", 848),
    FIELD(0x008, 4, "CapsProductType", t),
    FIELD(0x20A, 1, "VendorInfoCommands", V18(t)),
    FIELD(0x20B, 1, "unused 0x20B", V18(t)),
    FIELD(0x20C, 1, "BootloaderCommandsSupported", B(t)),
    FIELD(0x20D, 1, "MemoryCommandsSupported", B(t)),
    FIELD(0x20E, 2, "FirmwareVersionAddress",
          In(t, {1, 3, 5}) ? 0x1012 : t == 2 ? 0x1700 : t == 4 ? 0xA3FE : In(t, {9, 22, 27, 28}) ? 0x2012 : 0),
    FIELD(0x210, 1, "SerialNumberSupported", !In(t, {7, 11, 13, 15, 18, 19, 24, 25})),
    FIELD(0x211, 1, "SerialFillByte", t == 2 ? 0x30 : 0xFF),
    FIELD(0x214, 4, "SerialMemoryType", B(t) ? 1 : 0),
    FIELD(0x218, 2, "SerialAddress", t == 4 ? 0xA402 : B(t) ? 0x8003 : 0),
    FIELD(0x21A, 2, "unused 0x21A", In(t, {6, 7, 8, 12, 14, 16, 19, 21}) ? 8 : In(t, {17, 18, 20, 23, 26}) ? 6 : 4),
    FIELD(0x21C, 1, "ChecksumStored", B(t)),
    FIELD(0x220, 4, "ChecksumMemoryType", B(t) ? 1 : 2),
    FIELD(0x224, 4, "ChecksumAddress",
          t == 4                           ? 0xA400
          : B(t)                           ? 0x8000
          : In(t, {6, 8, 12, 14, 16, 21})  ? 0x1FBFC
          : In(t, {7, 19})                 ? 0x7FFC
                                           : 0xFFFC),
    FIELD(0x228, 4, "ChecksumLength", B(t) ? 3 : 4),
    FIELD(0x22E, 1, "EnterBootloaderAtStart", t == 2),
    FIELD(0x22F, 1, "unused 0x22F", In(t, {6, 8, 12, 14, 16, 21})),
    FIELD(0x231, 1, "FirmwareUpdateSupported", t != 18),
    FIELD(0x232, 1, "PadImageToFlash", B(t) && t != 4),
    FIELD(0x234, 4, "flash HeaderSize", B(t) ? 4 : 0),
    FIELD(0x238, 4, "flash MaxPayload", t == 2 ? 32 : B(t) ? 8 : 0),
    FIELD(0x23C, 4, "flash ReadLow", In(t, {24, 25}) ? 0x14000000 : 0),
    FIELD(0x240, 4, "flash WriteLow",
          In(t, {1, 3, 5})                 ? 0x1000
          : t == 2                         ? 0x14C0
          : t == 4                         ? 0x1400
          : In(t, {6, 8, 12, 14, 16, 21})  ? 0x2800
          : t == 18                        ? 0x1100
          : In(t, {24, 25})                ? 0x14000000
                                           : 0x2000),
    FIELD(0x244, 4, "flash High",
          In(t, {1, 3, 5})                           ? 0x1FFF
          : t == 2                                   ? 0x3FBF
          : t == 4                                   ? 0xA3FF
          : In(t, {9, 22, 27, 28})                   ? 0x3FFF
          : In(t, {6, 8, 12, 14, 16, 21})            ? 0x1FBFF
          : In(t, {7, 19})                           ? 0x7FFF
          : t == 18                                  ? 0x1E000
          : In(t, {24, 25})                          ? 0x140FFFFF
          : In(t, {10, 11, 13, 15, 17, 20, 23, 26})  ? 0xFFFF
                                                     : 0xBAD),
    FIELD(0x248, 4, "flash WriteAlignMask", In(t, {1, 3, 5, 9, 22, 27, 28}) ? 7 : t == 2 ? 31 : t == 4 ? 3 : 0),
    FIELD(0x24C, 1, "flash FillByte", t == 2 ? 0xC0 : 0xFF),
    FIELD(0x250, 4, "MainBootloaderVersion", 0),
    FIELD(0x254, 4, "FirmwareVersion", 0),
    FIELD(0x258, 1, "DirectUpdateSupported", t != 25),
    FIELD(0x259, 1, "EEPROM Present", t != 18),
    FIELD(0x25C, 4, "EEPROM Low", t == 4 ? 0xA400 : B(t) ? 0x8000 : 0),
    FIELD(0x260, 4, "EEPROM High",
          In(t, {1, 5}) ? 0x807F : t == 2 ? 0x801F : t == 3 ? 0x803F : t == 4 ? 0xA47F
          : In(t, {9, 22, 27, 28}) ? 0x80FF : 0),
    FIELD(0x264, 4, "EEPROM Size",
          In(t, {1, 4, 5}) ? 128 : t == 2 ? 32 : t == 3 ? 64 : In(t, {9, 22, 27, 28}) ? 256 : 0),
    FIELD(0x268, 4, "EEPROM HeaderSize", B(t) ? 4 : 0),
    FIELD(0x26C, 4, "EEPROM MaxPayload", t == 2 ? 32 : B(t) ? 8 : 0),
    FIELD(0x270, 1, "Space3 Present", t == 2),
    FIELD(0x274, 4, "Space3 Low", t == 2 ? 0x3FC0 : 0),
    FIELD(0x278, 4, "Space3 High", t == 2 ? 0x4000 : 0),
    FIELD(0x27C, 4, "Space3 Size", t == 2 ? 65 : 0),
    FIELD(0x280, 4, "Space3 HeaderSize", t == 2 ? 4 : 0),
    FIELD(0x284, 4, "Space3 MaxPayload", t == 2 ? 32 : 0),
    FIELD(0x288, 4, "Space3 WriteAlignMask", t == 2 ? 63 : 0),
    FIELD(0x28C, 2, "UsbVersion", kBcdUsb),
    FIELD(0x28E, 2, "VendorId", QB70_FAMILY_VENDOR_ID),
    FIELD(0x290, 2, "ProductId", Qb70ProductIdOfType(t)),
    FIELD(0x292, 2, "DeviceRelease", kBcdDevice),
    FIELD(0x294, 1, "unused 0x294", 0),
    FIELD(0x2A8, 1, "NeedsBulkInPipe", 1),
    FIELD(0x2AC, 4, "InMaxPacketSize", kInPipe),
    FIELD(0x2B0, 1, "NeedsBulkOutPipe", 1),
    FIELD(0x2B4, 4, "OutMaxPacketSize", kOutPipe),
    FIELD(0x2B8, 1, "BulkAnswersSupported", 1),
    FIELD(0x2C0, 8, "ReadCompleteHook", 0),
    FIELD(0x2C8, 4, "MaxPacket", t == 2 ? 36 : B(t) ? 12 : kInPipe),
    FIELD(0x2CC, 1, "ResetPipeNoClearStall", t == 2),
    FIELD(0x2CD, 1, "ChecksumRebuildSupported", B(t) && t != 2),
    FIELD(0x2CE, 1, "ReadInterleave", t == 4),
    FIELD(0x2CF, 1, "WriteInterleave", t == 4),
    FIELD(0x2D0, 1, "FirmwareVersionLittleEndian", t == 4),
    FIELD(0x2D1, 1, "BootloaderReportsIdentity", t == 4),
    FIELD(0x2D2, 1, "ChecksumBlankByte", B(t) && t != 2 ? 0xFF : 0),
    FIELD(0x2D3, 1, "VortanProtocol", V(t)),
    FIELD(0x2D4, 1, "LongSerialByRequest", In(t, {17, 18, 20, 23, 26})),
    FIELD(0x2D5, 1, "HasDisplayModule", t == 18),
    FIELD(0x2D6, 1, "unused 0x2D6", In(t, {24, 25})),
    FIELD(0x2D8, 4, "ReadAlignMask", t == 4 ? 1 : 0),
    FIELD(0x2DC, 4, "unused 0x2DC", t == 4 ? 3 : 0),
    FIELD(0x2E0, 4, "flash AddressUnit", t == 4 ? 2 : 1),
    FIELD(0x2E4, 4, "EEPROM AddressUnit", t == 4 ? 2 : B(t) ? 1 : 0),
    FIELD(0x2E8, 4, "ReadGroupData", t == 4 ? 3 : 0),
    FIELD(0x2EC, 4, "ReadGroupPad", t == 4 ? 1 : 0),
    FIELD(0x2F0, 4, "WriteGroupData", t == 4 ? 3 : 0),
    FIELD(0x2F4, 4, "WriteGroupPad", t == 4 ? 1 : 0),
    FIELD(0x2F8, 4, "unused 0x2F8", In(t, {1, 3, 5, 9, 22, 27, 28}) ? 8 : t == 2 ? 32 : t == 4 ? 6 : 0),
    FIELD(0x2FC, 4, "IdentityWord", In(t, {1, 2, 3, 5, 9, 20, 22, 26, 27, 28}) ? QB70_IDENTITY_WORDS[t] : 0),
    FIELD(0x300, 8, "ChecksumBlankMask", t == 4 ? 0xFFFFFF : B(t) && t != 2 ? 0xFF0000 : 0),
    FIELD(0x308, 4, "SerialLength", In(t, {17, 18, 20, 23, 26}) ? 6 : 4),
    FIELD(0x30C, 1, "ExtraMcuCount", t == 23),
    FIELD(0x30D, 1, "SerialModeSupported", In(t, {18, 23})),
    FIELD(0x30E, 1, "SerialModeWorkaroundDone", 0),
    FIELD(0x30F, 1, "SerialModeWorkaroundCapable", t == 18),
    FIELD(0x310, 8, "DisplayBdAddress", 0),
};

// Fields of the record caps.DeviceLayout points to; the MCU entries from 0x108 on are read by
// kMcuEntry for type 23 only, so for every other type those bytes must be zero.
const FieldValue kDeviceLayout[] = {
    FIELD(0x000, 4, "RequestAnswersLittleEndian", V18(t)),
    FIELD(0x004, 4, "ExtraAreaPresent", In(t, {6, 8, 20, 21}) || Within(t, 10, 17) || Within(t, 23, 26)),
    FIELD(0x008, 4, "ExtraAreaUnitCount", In(t, {6, 8, 20, 21, 23, 26}) || Within(t, 10, 18)),
    FIELD(0x010, 4, "ExtraAreaUnitSize", In(t, {24, 25}) ? 0x1000 : V18(t) ? 0x400 : 0),
    FIELD(0x014, 4, "CaptureDataSize", In(t, {24, 25}) ? 0x100 : V18(t) ? 32 : 0),
    FIELD(0x018, 4, "SerialLocation",
          In(t, {6, 7, 8, 12, 14, 16, 19, 21}) ? 0x1FC00 : In(t, {10, 11, 13, 15, 24, 25}) ? 4 : 0),
    FIELD(0x01C, 4, "SerialMinBootloaderVersion",
          In(t, {6, 7, 8, 19}) ? 8 : In(t, {10, 11, 13, 15, 24, 25}) ? 2 : In(t, {12, 14, 16, 17, 18, 21, 23}) ? 1 : 0),
    FIELD(0x020, 4, "UnlockHandshakeRequired", In(t, {6, 8, 21}) ? 8 : In(t, {12, 14, 16}) ? 1 : 0),
    FIELD(0x024, 4, "CaptureReadsSupported", V18(t)),
    FIELD(0x028, 4, "PacketCode1", V18(t) && t != 25 ? 1 : 0),
    FIELD(0x02C, 4, "PacketCode2", V18(t) && t != 25 ? 2 : 0),
    FIELD(0x030, 4, "CaptureCode", t == 25 ? 6 : V18(t) ? 3 : 0),
    FIELD(0x034, 4, "ProgressCode", t == 25 ? 7 : V18(t) ? 4 : 0),
    FIELD(0x038, 4, "CaptureCode2", t == 25 ? 8 : V18(t) ? 5 : 0),
    FIELD(0x03C, 1, "HighAddressByte", In(t, {6, 8, 12, 14, 16, 21})),
    FIELD(0x040, 4, "UpdateSectorSize", In(t, {6, 8, 12, 14, 16, 21}) ? 0x400 : V18(t) ? 0x1000 : 0),
    FIELD(0x048, 1, "BootloaderVersionByCapture", In(t, {6, 8, 12, 14, 16, 21})),
    FIELD(0x04C, 4, "BootloaderVersionAddress", In(t, {6, 8, 12, 14, 16, 21}) ? 0x27FC : 0),
    FIELD(0x050, 1, "RestartStepSupported", V18(t)),
    FIELD(0x051, 1, "BootloaderVersionByRequest",
          In(t, {7, 10, 11, 13, 15}) || Within(t, 17, 20) || Within(t, 23, 26)),
    FIELD(0x052, 1, "FirmwareVersionByRequest", In(t, {7, 10, 11, 13, 15}) || Within(t, 17, 20) || Within(t, 23, 26)),
    FIELD(0x053, 1, "NoRestartAfterUpdate", t == 23),
    FIELD(0x054, 1, "WideCaptureAddress", In(t, {24, 25})),
    FIELD(0x055, 1, "DfuRomQuerySupported", t == 24),
    FIELD(0x068, 8, "FirmwareVersionLocation", In(t, {6, 8, 12, 14, 16, 21}) ? 0x1FBF8 : 0),
    FIELD(0x070, 4, "PacketTimeMs", In(t, {24, 25}) ? 15 : V18(t) ? 35 : 0),
    FIELD(0x074, 4, "SimulatedEepromIndex", In(t, {24, 25})),
    FIELD(0x07C, 4, "SerialInSimulatedEeprom", In(t, {10, 11, 13, 15, 17, 18, 20, 23, 26})),
    FIELD(0x080, 4, "ExtraAreaExcluded", In(t, {10, 11, 13, 15, 17, 18, 20, 23, 26})),
    FIELD(0x084, 4, "VendorAddressAlignment",
          In(t, {10, 11, 13, 15, 17, 18, 20, 23, 24, 25, 26}) ? 4 : In(t, {6, 7, 8, 12, 14, 16, 19, 21}) ? 1 : 0),
    FIELD(0x088, 4, "MemoryReadWidth",
          In(t, {10, 11, 13, 15, 17, 18, 20, 23, 24, 25, 26}) ? 4 : In(t, {6, 7, 8, 12, 14, 16, 19, 21}) ? 2 : 0),
    FIELD(0x08C, 4, "ProgressChunkSize", In(t, {24, 25}) ? 0x200 : V18(t) ? 0x100 : 0),
};

// MCU entries: (entry 0, entry 1) of type 23; every other product has none.
struct McuFieldValue {
  // Offset from the start of one MCU entry, not from the layout.
  size_t offset;
  size_t width;
  const char* name;
  // Expected values for entry 0 and entry 1 of type 23, fixed because no other type carries
  // entries.
  uint64_t entry0;
  uint64_t entry1;
};
// Read at layout + 0x108 + 224 * entry; for example entry 1's "flash High" sits at 0x108 + 0xE0 +
// 0x24 = 0x20C of the layout.
const McuFieldValue kMcuEntry[] = {
    {0x00, 1, "McuEntryPresent", 1, 1},
    {0x04, 4, "ExtraAreaPresent", 1, 0},
    {0x08, 4, "ExtraAreaExcluded", 1, 1},
    {0x0C, 4, "ExtraAreaUnitCount", 1, 0},
    {0x10, 4, "ExtraAreaUnitSize", 0x400, 0},
    {0x14, 4, "UpdateSectorSize", 0x1000, 0x400},
    {0x18, 4, "HighAddressByte", 0, 0},
    {0x1C, 4, "flash ReadLow", 0, 0},
    {0x20, 4, "flash WriteLow", 0x2000, 0},
    {0x24, 4, "flash High", 0xFFFF, 0x3FFF},
    {0x28, 1, "McuHasBootloaderVersion", 1, 1},
    {0x2C, 4, "BootloaderVersion", 0, 0},
    {0x30, 1, "McuHasFirmwareVersion", 1, 1},
    {0x34, 4, "FirmwareVersion", 0, 0},
    {0x38, 1, "WideCaptureAddress", 0, 0},
    {0x3C, 4, "ProgressChunkSize", 0x100, 0x100},
    {0x44, 4, "PacketTimeMs", 35, 35},
    {0x48, 4, "CaptureDataSize", 32, 32},
};

// Offsets of the link record: u32 fields in their order, two of them bytes.
const FieldValue kAuxState[] = {
    FIELD(0x00, 1, "DisplayUpdateEnabled", t == 18),
    FIELD(0x04, 4, "Connected", 0),
    FIELD(0x08, 4, "InitialBaud", 0),
    FIELD(0x0C, 4, "TargetBaud", 0),
    FIELD(0x10, 4, "SettleDelayMs", t == 18 ? 25 : 0),
    FIELD(0x14, 4, "PollDelayMs", t == 18 ? 10 : 0),
    FIELD(0x18, 4, "UartPacketCode", t == 18 ? 0x40 : 0),
    FIELD(0x1C, 4, "UartFreqMHz", 0),
    FIELD(0x20, 4, "BoardRevision", In(t, {18, 19}) ? 1 : 0),  // bcdDevice 0x100
    FIELD(0x24, 4, "DisplayAppAddress", t == 18 ? 0x1000 : 0),
    FIELD(0x28, 4, "NvdsSize", t == 18 ? 4096 : 0),
    FIELD(0x2C, 4, "NvdsReadChunk", t == 18 ? 256 : 0),
    FIELD(0x30, 4, "NvdsWriteBlock", t == 18 ? 256 : 0),
    FIELD(0x34, 1, "FillByte", t == 18 ? 0xFF : 0),
    FIELD(0x38, 4, "CheckUartFreeSpaceAllWrites", t == 18),
    FIELD(0x3C, 4, "AlwaysInjectBatchNVDSWaits", 0),
    FIELD(0x40, 4, "DisplayFirmwareVersion", 0),
    FIELD(0x44, 4, "DisplaySectorSize", t == 18 ? 0x1000 : 0),
    FIELD(0x48, 4, "TagAlignment", t == 18 ? 4 : 0),
    FIELD(0x4C, 4, "Detected", 0),
};

#undef FIELD

// Builds the value from the highest byte down: bytes {0x10, 0x02} with width 2 give 0x02, then
// 0x0210; width 0 gives 0, and widths up to 8 fit in uint64_t.
uint64_t ReadLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Checks each listed field of a record and that every byte no field covers
// (and that `covered` does not already mark) is 0.
void CheckRecord(const char* record, const uint8_t* bytes, size_t size, const FieldValue* fields, size_t count,
                 ULONG type, std::vector<bool> covered) {
  // covered is taken by value, so the caller's vector is left unchanged and each call starts from
  // the bytes its caller marked.
  for (size_t i = 0; i < count; ++i) {
    const FieldValue& f = fields[i];
    // A failed ASSERT here returns only from CheckRecord, before an out-of-range read or covered
    // index; the calling test goes on with its next type.
    ASSERT_LE(f.offset + f.width, size) << f.name;
    // The expected value is computed for the type under test at this point; a 1-byte bool field
    // compares against 0 or 1.
    EXPECT_EQ(ReadLittleEndian(bytes + f.offset, f.width), f.expected(type))
        << record << "." << f.name << " of product type " << type;
    for (size_t b = 0; b < f.width; ++b) covered[f.offset + b] = true;
  }
  // Any byte neither a field nor the caller covered must be zero, which catches padding and bytes
  // the build never wrote, since the main test fills the record with 0xCC first.
  for (size_t b = 0; b < size; ++b)
    if (!covered[b]) {
      EXPECT_EQ(bytes[b], 0) << record << " byte 0x" << std::hex << b << std::dec << " of product type " << type;
    }
}

// ---------------------------------------------------------------- fixture

class Capabilities : public ::testing::Test {
 protected:
  // One plugged unit of `type` gives the framework device and instance string.
  void Plug(ULONG type) {
    // The ASSERT returns only from Plug, so a test whose plug did not add a device still runs on.
    device_ = host_.PlugProduct(type);
    ASSERT_TRUE(device_.Added());
  }
  // The framework device every build is given; tests plug one unit and build any type against it.
  WDFDEVICE Device() const { return static_cast<WDFDEVICE>(device_.node->frameworkDevice); }
  // The instance string from the plugged unit's context, used as the default instance for Build
  // and as the expected InstanceString.
  PCWSTR Instance() const { return kxwbulk::Host::Context(device_)->InstanceString; }

  // The descriptor and the type argument are always built from the same type here; a null instance
  // means the plugged unit's string, so a build with a truly null instance needs the direct call
  // used in the instance-string test.
  NTSTATUS Build(ULONG type, BASIC_CAPS* caps, ULONG inPipe = kInPipe, USHORT bcdDevice = kBcdDevice,
                 PCWSTR instance = nullptr) {
    const USB_DEVICE_DESCRIPTOR descriptor = DescriptorOf(type, bcdDevice);
    return qb70utils_GetBasicDeviceCaps(Device(), &descriptor, type, instance != nullptr ? instance : Instance(),
                                        inPipe, kOutPipe, caps);
  }

  // Declared before device_, so device_ is destroyed first.
  kxwbulk::Host host_;
  kxdev::PluggedDevice device_;
};

// One unit of type 6 is plugged, and the build runs for each type from 1 to
// QB70_PRODUCT_TYPE_COUNT against that same device.
TEST_F(Capabilities, EveryProductTypeCarriesItsValues) {
  Plug(6);
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    SCOPED_TRACE("product type " + std::to_string(type));
    BASIC_CAPS caps;
    std::memset(&caps, 0xCC, sizeof caps);  // the build must zero what it does not set
    // Reset after the fill, so the ASSERT_NE checks below prove that the build set both
    // references.
    caps.DeviceLayout = nullptr;
    caps.AuxState = nullptr;
    // An ASSERT in the test body ends the whole test at the first type that does not build.
    ASSERT_EQ(Build(type, &caps), STATUS_SUCCESS);
    ASSERT_NE(caps.DeviceLayout, nullptr);
    ASSERT_NE(caps.AuxState, nullptr);

    const auto* bytes = reinterpret_cast<const uint8_t*>(&caps);
    std::vector<bool> covered(sizeof caps, false);
    // The instance string, NUL-terminated and zero behind.
    const std::u16string instance = Instance();
    EXPECT_EQ(std::u16string(caps.InstanceString), instance);
    // The string starts at 0x00C with two bytes per unit plus the terminator; for 10 characters
    // that marks 0x00C to 0x021, and any byte after it must be zero.
    for (size_t b = 0x00C; b < 0x00C + 2 * (instance.size() + 1); ++b) covered[b] = true;
    // The product's interface class identifier.
    EXPECT_EQ(std::memcmp(bytes + 0x298, &QB70_INTERFACE_CLASS_GUIDS[type], 16), 0);
    for (size_t b = 0x298; b < 0x2A8; ++b) covered[b] = true;
    // The two internal references.
    EXPECT_EQ(ReadLittleEndian(bytes + 0x340, 8), reinterpret_cast<uintptr_t>(caps.DeviceLayout));
    EXPECT_EQ(ReadLittleEndian(bytes + 0x348, 8), reinterpret_cast<uintptr_t>(caps.AuxState));
    for (size_t b = 0x340; b < 0x350; ++b) covered[b] = true;
    // sizeof caps must be 0x350 bytes, which is the 848 that CapsRecordSize is expected to hold
    // and the end of the last reference at 0x34F.
    CheckRecord("BasicCaps", bytes, sizeof caps, kBasicCaps, std::size(kBasicCaps), type, covered);

    const auto* layout = reinterpret_cast<const uint8_t*>(caps.DeviceLayout);
    std::vector<bool> layoutCovered(sizeof(DEVICE_LAYOUT), false);
    // Only type 23 has MCU entries; for every other type the whole entry area falls under
    // CheckRecord's zero check.
    if (type == 23) {
      for (size_t entry = 0; entry < 2; ++entry) {
        // Entries are 224 bytes apart, starting at 0x108 of the layout.
        const uint8_t* base = layout + 0x108 + 224 * entry;
        for (const McuFieldValue& f : kMcuEntry) {
          EXPECT_EQ(ReadLittleEndian(base + f.offset, f.width), entry == 0 ? f.entry0 : f.entry1)
              << "Mcu[" << entry << "]." << f.name;
          // Marks the entry bytes so that CheckRecord does not also demand zeros there.
          for (size_t b = 0; b < f.width; ++b) layoutCovered[0x108 + 224 * entry + f.offset + b] = true;
        }
      }
    }
    CheckRecord("DeviceLayout", layout, sizeof(DEVICE_LAYOUT), kDeviceLayout, std::size(kDeviceLayout), type,
                layoutCovered);
    // The aux record gets a fresh, empty coverage vector, since only kAuxState fields are expected
    // in it.
    CheckRecord("AuxState", reinterpret_cast<const uint8_t*>(caps.AuxState), sizeof(AUX_STATE), kAuxState,
                std::size(kAuxState), type, std::vector<bool>(sizeof(AUX_STATE), false));
    // Both references must read null after the free, before the next type refills caps with 0xCC.
    qb70utils_FreeDeviceCaps(&caps);
    EXPECT_EQ(caps.DeviceLayout, nullptr);
    EXPECT_EQ(caps.AuxState, nullptr);
  }
}

// The identity-word table is indexed by product type and must be nonzero on exactly the types
// whose IdentityWord field in kBasicCaps reads the table.
TEST(CapabilityValues, IdentityWordsAreNonzeroExactlyWhereProductsHaveThem) {
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    const bool has = In(type, {1, 2, 3, 5, 9, 20, 22, 26, 27, 28});
    EXPECT_EQ(QB70_IDENTITY_WORDS[type] != 0, has) << "product type " << type;
  }
}

// Types in B keep a fixed MaxPacket whatever the pipe (36 for type 2, 12 for types 1 and 4, even
// with a 512-byte pipe), while the other types take the IN pipe size, down to 16 for type 19.
TEST_F(Capabilities, MaxPacketFollowsTheInPipeOnlyForVendorAndDisplayProducts) {
  Plug(6);
  struct Case {
    ULONG type;
    ULONG inPipe;
    ULONG maxPacket;
  } cases[] = {{2, 64, 36}, {2, 512, 36}, {1, 512, 12}, {4, 64, 12},   {6, 512, 512},
               {24, 512, 512}, {25, 64, 64}, {18, 512, 512}, {19, 16, 16}};
  for (const Case& c : cases) {
    // Zeroed on each pass, so a case never sees the previous case's values.
    BASIC_CAPS caps{};
    ASSERT_EQ(Build(c.type, &caps, c.inPipe), STATUS_SUCCESS);
    EXPECT_EQ(caps.MaxPacket, c.maxPacket) << "type " << c.type << " with a " << c.inPipe << "-byte IN pipe";
    // The IN pipe size is stored unchanged for every case.
    EXPECT_EQ(caps.InMaxPacketSize, c.inPipe);
    qb70utils_FreeDeviceCaps(&caps);
  }
}

// The products whose values stand out, read by field name.
TEST_F(Capabilities, ProductsThatStandApart) {
  Plug(6);
  BASIC_CAPS caps{};

  // Type 25 alone among the V18 types uses codes 0, 0, 6, 7, 8 instead of 1 to 5.
  ASSERT_EQ(Build(25, &caps), STATUS_SUCCESS);
  const DEVICE_LAYOUT& l25 = *caps.DeviceLayout;
  EXPECT_EQ((std::vector<ULONG>{l25.PacketCode1, l25.PacketCode2, l25.CaptureCode, l25.ProgressCode, l25.CaptureCode2}),
            (std::vector<ULONG>{0, 0, 6, 7, 8}));
  qb70utils_FreeDeviceCaps(&caps);

  // Builds each type in turn into the same caps after the previous free.
  for (ULONG type = 1; type <= QB70_PRODUCT_TYPE_COUNT; ++type) {
    ASSERT_EQ(Build(type, &caps), STATUS_SUCCESS);
    const DEVICE_LAYOUT& l = *caps.DeviceLayout;
    const bool twoMcus = type == 23;
    EXPECT_EQ(caps.ExtraMcuCount, twoMcus ? 1 : 0) << type;
    // With present flags of 0 or 1, a sum of 2 means both entries are present and 0 means neither
    // is.
    EXPECT_EQ(l.Mcu[0].McuEntryPresent + l.Mcu[1].McuEntryPresent, twoMcus ? 2 : 0) << type;
    // Entries from index 2 up to QB70_MCU_ENTRY_COUNT must be absent for every type, type 23
    // included.
    for (ULONG i = 2; i < QB70_MCU_ENTRY_COUNT; ++i) EXPECT_EQ(l.Mcu[i].McuEntryPresent, 0) << type;
    // Type 25 is left out here because its codes were checked above.
    if (V18(type) && type != 25) {
      EXPECT_EQ((std::vector<ULONG>{l.PacketCode1, l.PacketCode2, l.CaptureCode, l.ProgressCode, l.CaptureCode2}),
                (std::vector<ULONG>{1, 2, 3, 4, 5}))
          << type;
    }
    qb70utils_FreeDeviceCaps(&caps);
  }

  // Type 18 is in V18 but not V: it has vendor info commands and capture reads, but not
  // VortanProtocol, and it has no EEPROM and no firmware update, yet it has a display module.
  ASSERT_EQ(Build(18, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.VendorInfoCommands, 1);
  EXPECT_EQ(caps.DeviceLayout->CaptureReadsSupported, 1u);
  EXPECT_EQ(caps.VortanProtocol, 0);
  EXPECT_EQ(caps.EepromPresent, 0);
  EXPECT_EQ(caps.FirmwareUpdateSupported, 0);
  EXPECT_EQ(caps.HasDisplayModule, 1);
  qb70utils_FreeDeviceCaps(&caps);
}

// Release 0x100 gives revision 1 and 0x101 gives 2; any other release gives 0, and types other
// than 18 and 19 get 0 even for 0x101.
TEST_F(Capabilities, BoardRevisionComesFromTheReleaseNumberForTypes18And19) {
  Plug(19);
  struct Case {
    ULONG type;
    USHORT bcdDevice;
    ULONG revision;
  } cases[] = {{18, 0x100, 1}, {18, 0x101, 2}, {18, 0x102, 0}, {18, 0x001, 0}, {19, 0x100, 1},
               {19, 0x101, 2}, {19, 0x200, 0}, {6, 0x100, 0},  {2, 0x101, 0}};
  for (const Case& c : cases) {
    BASIC_CAPS caps{};
    // kInPipe is passed explicitly only so that the release number can be given in its place.
    ASSERT_EQ(Build(c.type, &caps, kInPipe, c.bcdDevice), STATUS_SUCCESS);
    EXPECT_EQ(caps.AuxState->BoardRevision, c.revision) << "type " << c.type << " release " << c.bcdDevice;
    // The release number is stored unchanged whatever revision it maps to.
    EXPECT_EQ(caps.DeviceRelease, c.bcdDevice);
    qb70utils_FreeDeviceCaps(&caps);
  }
}

// 126 characters are copied in full; 127 return STATUS_BUFFER_OVERFLOW.
TEST_F(Capabilities, InstanceStringOf126CharactersFitsAnd127DoNot) {
  Plug(6);
  const std::u16string fits(126, u'x');
  const std::u16string tooLong(127, u'y');
  BASIC_CAPS caps{};
  ASSERT_EQ(Build(6, &caps, kInPipe, kBcdDevice, fits.c_str()), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(caps.InstanceString), fits);
  qb70utils_FreeDeviceCaps(&caps);

  // caps still holds what the free left; the failed build returns after both records have been
  // allocated.
  EXPECT_EQ(Build(6, &caps, kInPipe, kBcdDevice, tooLong.c_str()), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(caps.VortanProtocol, 0);  // nothing filled after the failed copy
  EXPECT_NE(caps.DeviceLayout, nullptr);  // the records stay for the release to free
  EXPECT_NE(caps.AuxState, nullptr);
  qb70utils_FreeDeviceCaps(&caps);

  const USB_DEVICE_DESCRIPTOR descriptor = DescriptorOf(6);
  // Build cannot pass a null instance because it substitutes the plugged one, so this call goes
  // direct, and a null instance returns STATUS_INVALID_PARAMETER.
  EXPECT_EQ(qb70utils_GetBasicDeviceCaps(Device(), &descriptor, 6, nullptr, kInPipe, kOutPipe, &caps),
            STATUS_INVALID_PARAMETER);
  // The free is called after the refused build too, so it must handle whatever state that build
  // leaves.
  qb70utils_FreeDeviceCaps(&caps);
}

// For type 18 the defaults are 1 for CheckUartFreeSpaceAllWrites and 0 for
// AlwaysInjectBatchNVDSWaits; values under the device's hardware key leave them unchanged.
TEST_F(Capabilities, DisplayLinkSettingsAreReadFromTheDriversParametersKey) {
  Plug(18);
  BASIC_CAPS caps{};
  // Values in the device's own hardware key are not where these settings live.
  host_.system.registry.SetDword(device_.node->HardwareKeyPath() + "\\Parameters", "CheckUartFreeSpaceAllWrites", 5);
  host_.system.registry.SetDword(device_.node->HardwareKeyPath() + "\\Parameters", "AlwaysInjectBatchNVDSWaits", 6);
  ASSERT_EQ(Build(18, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.AuxState->CheckUartFreeSpaceAllWrites, 1u);
  EXPECT_EQ(caps.AuxState->AlwaysInjectBatchNVDSWaits, 0u);
  qb70utils_FreeDeviceCaps(&caps);

  // Values under the driver's Parameters key are taken as read: 0 turns the first setting off, and
  // 7 reads back as 7.
  host_.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "CheckUartFreeSpaceAllWrites", 0);
  host_.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "AlwaysInjectBatchNVDSWaits", 7);
  ASSERT_EQ(Build(18, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.AuxState->CheckUartFreeSpaceAllWrites, 0u);
  EXPECT_EQ(caps.AuxState->AlwaysInjectBatchNVDSWaits, 7u);
  qb70utils_FreeDeviceCaps(&caps);

  // Only the display product takes them.
  ASSERT_EQ(Build(19, &caps), STATUS_SUCCESS);
  // Type 19 keeps 0 for both even though the key still holds 0 and 7.
  EXPECT_EQ(caps.AuxState->CheckUartFreeSpaceAllWrites, 0u);
  EXPECT_EQ(caps.AuxState->AlwaysInjectBatchNVDSWaits, 0u);
  qb70utils_FreeDeviceCaps(&caps);

  // An unreadable key leaves the defaults and does not fail the build.
  host_.system.registry.FailOpensContaining("\\Services\\kxwbulk\\Parameters", STATUS_ACCESS_DENIED);
  ASSERT_EQ(Build(18, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.AuxState->CheckUartFreeSpaceAllWrites, 1u);
  EXPECT_EQ(caps.AuxState->AlwaysInjectBatchNVDSWaits, 0u);
  qb70utils_FreeDeviceCaps(&caps);
}

TEST_F(Capabilities, EveryAllocationFailureIsReportedAndNothingLeaks) {
  Plug(18);
  // The baseline of outstanding blocks that every free in the loop must return to.
  const size_t blocksBefore = host_.system.pool.OutstandingBlocks();
  const uint64_t first = host_.system.pool.AllocationCount();
  BASIC_CAPS caps{};
  ASSERT_EQ(Build(18, &caps), STATUS_SUCCESS);
  const uint64_t allocations = host_.system.pool.AllocationCount() - first;
  // Exactly two allocations per build, which gives the loop below its two cases.
  ASSERT_EQ(allocations, 2u);  // the two records, nothing else
  qb70utils_FreeDeviceCaps(&caps);

  for (uint64_t failing = 0; failing < allocations; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    // Marks which allocation of the next build is refused: failing 0 refuses the first and failing
    // 1 the second.
    host_.system.pool.FailAllocationNumber(host_.system.pool.AllocationCount() + failing);
    EXPECT_EQ(Build(18, &caps), STATUS_INSUFFICIENT_RESOURCES);
    // The aux record is never left allocated after a refused allocation.
    EXPECT_EQ(caps.AuxState, nullptr);
    // A layout allocated before the failure stays referenced for the release.
    EXPECT_EQ(caps.DeviceLayout != nullptr, failing == 1);
    // The record size and product type are filled in before the allocations, while
    // HasDisplayModule is not yet set when the build stops.
    EXPECT_EQ(caps.CapsRecordSize, 848u);
    EXPECT_EQ(caps.CapsProductType, 18u);
    EXPECT_EQ(caps.HasDisplayModule, 0);
    qb70utils_FreeDeviceCaps(&caps);
    // After the free, the pool must hold exactly as many blocks as before the first build,
    // whichever allocation was refused.
    EXPECT_EQ(host_.system.pool.OutstandingBlocks(), blocksBefore) << host_.system.pool.DescribeOutstanding();
  }
}

// Types 0, 29, 99 and the largest ULONG are refused with STATUS_UNSUCCESSFUL.
TEST_F(Capabilities, UnknownProductTypesAreRefused) {
  Plug(6);
  for (ULONG type : {0u, 29u, 99u, 0xFFFFFFFFu}) {
    BASIC_CAPS caps{};
    EXPECT_EQ(Build(type, &caps), STATUS_UNSUCCESSFUL) << type;
    // The product type is still recorded, while the pipe needs and the class identifier stay zero.
    EXPECT_EQ(caps.CapsProductType, type);
    EXPECT_EQ(caps.NeedsBulkInPipe, 0);
    EXPECT_EQ(caps.InterfaceClassGuid, GUID{});
    // The free is still called, so it must accept the state left by a refused type.
    qb70utils_FreeDeviceCaps(&caps);
  }
}

}  // namespace
