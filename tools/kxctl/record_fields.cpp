// The records the driver's codes return, field by field: names, offsets and
// how each value reads best (hexadecimal for addresses, identifiers and fill
// bytes).
#include "record_fields.h"

#include <cstddef>
#include <cstdio>

#include "core/capability_records.h"

namespace kxctl {

namespace {

// How a field is shown: its name, where it lies, and whether it reads best
// in hexadecimal (addresses, sizes of areas, fill bytes, identifiers).
struct FieldFormat {
  const char* name;
  size_t offset;
  size_t width;
  bool hex;
};

// FIELD stringizes the member for the shown name and takes offset and width from the struct
// itself, so each table follows the record layout. DEC and HEX read RECORD, which is defined to
// one struct just before each table and undefined after it.
#define FIELD(Record, Member, hex) FieldFormat{#Member, offsetof(Record, Member), sizeof(Record::Member), hex}
#define DEC(Member) FIELD(RECORD, Member, false)
#define HEX(Member) FIELD(RECORD, Member, true)

// Every value field of BASIC_CAPS except the instance string and the
// interface identifier (shown apart), the padding and the three internal
// references (user mode receives 0 there).
#define RECORD BASIC_CAPS
// The order here is the order Print lists the lines.
const FieldFormat kBasicCapsFields[] = {
    DEC(CapsRecordVersion), DEC(CapsRecordSize), DEC(CapsProductType),
    DEC(VendorInfoCommands), DEC(Unused20B), DEC(BootloaderCommandsSupported), DEC(MemoryCommandsSupported),
    HEX(FirmwareVersionAddress), DEC(SerialNumberSupported), HEX(SerialFillByte), DEC(SerialMemoryType),
    HEX(SerialAddress), DEC(Unused21A), DEC(ChecksumStored), DEC(ChecksumMemoryType), HEX(ChecksumAddress),
    DEC(ChecksumLength), DEC(EnterBootloaderAtStart), DEC(Unused22F), DEC(FirmwareUpdateSupported),
    DEC(PadImageToFlash), DEC(FlashHeaderSize), DEC(FlashMaxPayload), HEX(FlashReadLow), HEX(FlashWriteLow),
    HEX(FlashHigh), DEC(FlashWriteAlignMask), HEX(FlashFillByte), HEX(MainBootloaderVersion), HEX(FirmwareVersion),
    DEC(DirectUpdateSupported), DEC(EepromPresent), HEX(EepromLow), HEX(EepromHigh), DEC(EepromSize),
    DEC(EepromHeaderSize), DEC(EepromMaxPayload), DEC(Space3Present), HEX(Space3Low), HEX(Space3High),
    DEC(Space3Size), DEC(Space3HeaderSize), DEC(Space3MaxPayload), DEC(Space3WriteAlignMask), HEX(UsbVersion),
    HEX(VendorId), HEX(ProductId), HEX(DeviceRelease), DEC(Unused294), DEC(NeedsBulkInPipe), DEC(InMaxPacketSize),
    DEC(NeedsBulkOutPipe), DEC(OutMaxPacketSize), DEC(BulkAnswersSupported), DEC(MaxPacket),
    DEC(ResetPipeNoClearStall), DEC(ChecksumRebuildSupported), DEC(ReadInterleave), DEC(WriteInterleave),
    DEC(FirmwareVersionLittleEndian), DEC(BootloaderReportsIdentity), HEX(ChecksumBlankByte), DEC(VortanProtocol),
    DEC(LongSerialByRequest), DEC(HasDisplayModule), DEC(Unused2D6), DEC(ReadAlignMask), DEC(Unused2DC),
    DEC(FlashAddressUnit), DEC(EepromAddressUnit), DEC(ReadGroupData), DEC(ReadGroupPad), DEC(WriteGroupData),
    DEC(WriteGroupPad), DEC(Unused2F8), HEX(IdentityWord), HEX(ChecksumBlankMask), DEC(SerialLength),
    DEC(ExtraMcuCount), DEC(SerialModeSupported), DEC(SerialModeWorkaroundDone), DEC(SerialModeWorkaroundCapable),
    HEX(DisplayBdAddress),
};
#undef RECORD

#define RECORD DEVICE_LAYOUT
// Only DEVICE_LAYOUT's top-level fields; its Mcu array is printed entry by entry using
// kMcuEntryFields.
const FieldFormat kDeviceLayoutFields[] = {
    DEC(RequestAnswersLittleEndian), DEC(ExtraAreaPresent), DEC(ExtraAreaUnitCount), HEX(ExtraAreaUnitSize),
    DEC(CaptureDataSize), HEX(SerialLocation), DEC(SerialMinBootloaderVersion), DEC(UnlockHandshakeRequired),
    DEC(CaptureReadsSupported), DEC(PacketCode1), DEC(PacketCode2), DEC(CaptureCode), DEC(ProgressCode),
    DEC(CaptureCode2), DEC(HighAddressByte), HEX(UpdateSectorSize), DEC(BootloaderVersionByCapture),
    HEX(BootloaderVersionAddress), DEC(RestartStepSupported), DEC(BootloaderVersionByRequest),
    DEC(FirmwareVersionByRequest), DEC(NoRestartAfterUpdate), DEC(WideCaptureAddress), DEC(DfuRomQuerySupported),
    HEX(FirmwareVersionLocation), DEC(PacketTimeMs), DEC(SimulatedEepromIndex), DEC(SerialInSimulatedEeprom),
    DEC(ExtraAreaExcluded), DEC(VendorAddressAlignment), DEC(MemoryReadWidth), HEX(ProgressChunkSize),
};
#undef RECORD

#define RECORD MCU_ENTRY
const FieldFormat kMcuEntryFields[] = {
    DEC(McuEntryPresent), DEC(ExtraAreaPresent), DEC(ExtraAreaExcluded), DEC(ExtraAreaUnitCount),
    HEX(ExtraAreaUnitSize), HEX(UpdateSectorSize), DEC(HighAddressByte), HEX(FlashReadLow), HEX(FlashWriteLow),
    HEX(FlashHigh), DEC(McuHasBootloaderVersion), HEX(BootloaderVersion), DEC(McuHasFirmwareVersion),
    HEX(FirmwareVersion), DEC(WideCaptureAddress), HEX(ProgressChunkSize), DEC(PacketTimeMs), DEC(CaptureDataSize),
};
#undef RECORD

#undef HEX
#undef DEC
#undef FIELD

// Bytes are assembled little-endian from the highest down: width 2 over {0x34, 0x12} gives 0x12,
// then 0x1234. A record too short for the field gives 0, so a truncated record still lists every
// field.
uint64_t ReadField(std::span<const uint8_t> record, const FieldFormat& field) {
  uint64_t value = 0;
  if (record.size() < field.offset + field.width) return 0;
  for (size_t i = field.width; i > 0; --i) value = (value << 8) | record[field.offset + i - 1];
  return value;
}

// 4660 prints as "0x1234" in hex or "4660" in decimal.
std::string ValueText(uint64_t value, bool hex) {
  char text[32];
  std::snprintf(text, sizeof text, hex ? "0x%llX" : "%llu", static_cast<unsigned long long>(value));
  return text;
}

// Each line is the prefix, the field name and the value, e.g. "Mcu[1].FlashHigh = 0x...".
template <size_t N>
void Print(const std::string& prefix, std::span<const uint8_t> record, const FieldFormat (&fields)[N]) {
  for (const FieldFormat& f : fields)
    std::printf("%s%s = %s\n", prefix.c_str(), f.name, ValueText(ReadField(record, f), f.hex).c_str());
}

// JSON carries every value as a plain number, so the hex flag affects only the text form.
// nlohmann::json's default object sorts its keys rather than keeping table order.
template <size_t N>
nlohmann::json Json(std::span<const uint8_t> record, const FieldFormat (&fields)[N]) {
  nlohmann::json object = nlohmann::json::object();
  for (const FieldFormat& f : fields) object[f.name] = ReadField(record, f);
  return object;
}

// Reads little-endian UTF-16 units up to the first 0 unit or the end. Units of 0x80 and above
// become '?', and an odd last byte is ignored: 41 00 42 00 00 00 gives "AB".
std::string Utf16Text(std::span<const uint8_t> bytes) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned unit = bytes[i] | bytes[i + 1] << 8;
    if (unit == 0) break;
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

// Needs at least 16 bytes; callers pass only a non-empty Part. The first three fields are
// little-endian and the last eight bytes go in order, giving 38 characters in the 40-byte buffer.
std::string GuidText(std::span<const uint8_t> b) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<unsigned>(b[3]) << 24),
                b[4] | b[5] << 8, b[6] | b[7] << 8, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// An empty span stands for a record too short to hold the part. The instance string then prints
// empty, the GUID line is skipped, and every field of a missing MCU entry reads 0.
std::span<const uint8_t> Part(std::span<const uint8_t> record, size_t offset, size_t size) {
  if (record.size() < offset + size) return {};
  return record.subspan(offset, size);
}

}  // namespace

void PrintBasicCaps(std::span<const uint8_t> record) {
  Print("", record, kBasicCapsFields);
  std::printf("InstanceString = %s\n", Utf16Text(Part(record, offsetof(BASIC_CAPS, InstanceString),
                                                       sizeof(BASIC_CAPS::InstanceString))).c_str());
  const auto guid = Part(record, offsetof(BASIC_CAPS, InterfaceClassGuid), sizeof(GUID));
  // The GUID line appears only when the record is long enough to hold it.
  if (!guid.empty()) std::printf("InterfaceClassGuid = %s\n", GuidText(guid).c_str());
}

nlohmann::json BasicCapsJson(std::span<const uint8_t> record) {
  nlohmann::json object = Json(record, kBasicCapsFields);
  object["InstanceString"] =
      Utf16Text(Part(record, offsetof(BASIC_CAPS, InstanceString), sizeof(BASIC_CAPS::InstanceString)));
  const auto guid = Part(record, offsetof(BASIC_CAPS, InterfaceClassGuid), sizeof(GUID));
  if (!guid.empty()) object["InterfaceClassGuid"] = GuidText(guid);
  return object;
}

void PrintDeviceLayout(std::span<const uint8_t> record) {
  Print("", record, kDeviceLayoutFields);
  // Entry i starts at Mcu's offset plus i times sizeof(MCU_ENTRY) and prints with the prefix
  // "Mcu[i].".
  for (ULONG i = 0; i < QB70_MCU_ENTRY_COUNT; ++i)
    Print("Mcu[" + std::to_string(i) + "].", Part(record, offsetof(DEVICE_LAYOUT, Mcu) + i * sizeof(MCU_ENTRY),
                                                   sizeof(MCU_ENTRY)),
          kMcuEntryFields);
}

nlohmann::json DeviceLayoutJson(std::span<const uint8_t> record) {
  nlohmann::json object = Json(record, kDeviceLayoutFields);
  nlohmann::json entries = nlohmann::json::array();
  for (ULONG i = 0; i < QB70_MCU_ENTRY_COUNT; ++i)
    entries.push_back(
        Json(Part(record, offsetof(DEVICE_LAYOUT, Mcu) + i * sizeof(MCU_ENTRY), sizeof(MCU_ENTRY)), kMcuEntryFields));
  // "Mcu" is an array of QB70_MCU_ENTRY_COUNT objects, in entry order.
  object["Mcu"] = entries;
  return object;
}

// Gives other files the same UTF-16 decoding that the instance string uses.
std::string Utf16Field(std::span<const uint8_t> bytes) { return Utf16Text(bytes); }

}  // namespace kxctl
