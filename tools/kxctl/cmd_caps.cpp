// kxctl caps: the three capability records of a product type, field by field
// or as the raw bytes user mode receives.
#include <cstddef>
#include <cstdio>

#include "commands.h"
#include "device_caps.h"
#include "host/kxwbulk_host.h"
#include "json.h"
#include "kxsim/registry.h"

namespace kxctl {

namespace {

// How a field is shown: its name, where it lies, and whether it reads best
// in hexadecimal (addresses, sizes of areas, fill bytes, identifiers).
struct FieldFormat {
  // The member's own spelling, produced by stringizing it in FIELD.
  const char* name;
  // Byte offset of the member from the start of its record.
  size_t offset;
  // Size of the member in bytes. ReadField assembles at most the last 8 of them.
  size_t width;
  bool hex;
};

// FIELD relies on the preprocessor's #Member, offsetof and sizeof, so the table can never disagree
// with the struct layout. DEC and HEX expand with whatever RECORD names at that point, which is
// why each table below defines RECORD just before it and undefines it just after.
#define FIELD(Record, Member, hex) FieldFormat{#Member, offsetof(Record, Member), sizeof(Record::Member), hex}
#define DEC(Member) FIELD(RECORD, Member, false)
#define HEX(Member) FIELD(RECORD, Member, true)

// Every value field of BASIC_CAPS except the instance string and the
// interface identifier (shown apart), the padding and the three internal
// references (user mode receives 0 there).
#define RECORD BASIC_CAPS
// The order of this table is the order of the printed lines and of the JSON keys.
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
// These fields are read through BasicCaps.DeviceLayout. The per-MCU entries that the layout holds
// are shown separately, using kMcuEntryFields.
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
// Applied once to each element of DeviceLayout->Mcu.
const FieldFormat kMcuEntryFields[] = {
    DEC(McuEntryPresent), DEC(ExtraAreaPresent), DEC(ExtraAreaExcluded), DEC(ExtraAreaUnitCount),
    HEX(ExtraAreaUnitSize), HEX(UpdateSectorSize), DEC(HighAddressByte), HEX(FlashReadLow), HEX(FlashWriteLow),
    HEX(FlashHigh), DEC(McuHasBootloaderVersion), HEX(BootloaderVersion), DEC(McuHasFirmwareVersion),
    HEX(FirmwareVersion), DEC(WideCaptureAddress), HEX(ProgressChunkSize), DEC(PacketTimeMs), DEC(CaptureDataSize),
};
#undef RECORD

#define RECORD AUX_STATE
// These fields are read through BasicCaps.AuxState.
const FieldFormat kAuxStateFields[] = {
    DEC(DisplayUpdateEnabled), DEC(Connected), DEC(InitialBaud), DEC(TargetBaud), DEC(SettleDelayMs),
    DEC(PollDelayMs), HEX(UartPacketCode), DEC(UartFreqMHz), DEC(BoardRevision), HEX(DisplayAppAddress),
    DEC(NvdsSize), DEC(NvdsReadChunk), DEC(NvdsWriteBlock), HEX(FillByte), DEC(CheckUartFreeSpaceAllWrites),
    DEC(AlwaysInjectBatchNVDSWaits), HEX(DisplayFirmwareVersion), HEX(DisplaySectorSize), DEC(TagAlignment),
    DEC(Detected),
};
#undef RECORD
#undef HEX
#undef DEC
#undef FIELD

// Reads the field as a little-endian unsigned number, whatever the host order. The loop starts at
// the last byte and shifts each earlier byte in. For example, width 2 with bytes 34 12 gives 0x12,
// then (0x12 << 8) | 0x34 = 0x1234. A signed member is shown by its bit pattern, so -1 in a 4-byte
// field reads as 0xFFFFFFFF. A width of 0 yields 0.
uint64_t ReadField(const void* record, const FieldFormat& field) {
  const auto* bytes = static_cast<const uint8_t*>(record) + field.offset;
  uint64_t value = 0;
  for (size_t i = field.width; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

std::string ValueText(uint64_t value, bool hex) {
  char text[32];
  // Hex is uppercase with a 0x prefix. The 32-byte buffer holds the longest 64-bit value in either
  // form.
  std::snprintf(text, sizeof text, hex ? "0x%llX" : "%llu", static_cast<unsigned long long>(value));
  return text;
}

std::string GuidText(const GUID& g) {
  char text[40];
  // Braced registry form: Data1, Data2 and Data3 print as numbers, and Data4's eight bytes print
  // in order. A hyphen separates Data4's first two bytes from the last six.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string HexBytes(const void* data, size_t size) {
  std::string text;
  text.reserve(size * 2);
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    // pair holds two digits plus the terminator, so each byte becomes exactly two lowercase hex
    // digits, with no separators.
    std::snprintf(pair, sizeof pair, "%02x", static_cast<const uint8_t*>(data)[i]);
    text += pair;
  }
  return text;
}

// N is deduced from the array, so the loop covers the whole table. The prefix goes in front of
// every name; for example, "Mcu[2]." prints "Mcu[2].FlashHigh = 0x...".
template <size_t N>
void PrintFields(const char* prefix, const void* record, const FieldFormat (&fields)[N]) {
  for (const FieldFormat& f : fields)
    std::printf("%s%s = %s\n", prefix, f.name, ValueText(ReadField(record, f), f.hex).c_str());
}

template <size_t N>
void JsonFields(Json& json, const void* record, const FieldFormat (&fields)[N]) {
  // Every value is written as an unsigned JSON number. The hex flag only affects text output.
  for (const FieldFormat& f : fields) json.Key(f.name).Unsigned(ReadField(record, f));
}

// DeviceLayout and AuxState are dereferenced, so this needs the pointers that preparation set, not
// a wire copy with them zeroed.
void PrintText(const BASIC_CAPS& caps) {
  std::printf("[BasicCaps]\n");
  PrintFields("", &caps, kBasicCapsFields);
  std::printf("InstanceString = %s\n", kxsim::Utf8(caps.InstanceString).c_str());
  std::printf("InterfaceClassGuid = %s\n", GuidText(caps.InterfaceClassGuid).c_str());
  std::printf("[DeviceLayout]\n");
  PrintFields("", caps.DeviceLayout, kDeviceLayoutFields);
  // Each of the QB70_MCU_ENTRY_COUNT entries is printed whether or not it is marked present.
  for (ULONG i = 0; i < QB70_MCU_ENTRY_COUNT; ++i) {
    const std::string prefix = "Mcu[" + std::to_string(i) + "].";
    PrintFields(prefix.c_str(), &caps.DeviceLayout->Mcu[i], kMcuEntryFields);
  }
  std::printf("[AuxState]\n");
  PrintFields("", caps.AuxState, kAuxStateFields);
}

void PrintJson(const BASIC_CAPS& caps) {
  Json json;
  // The Begin and End calls must pair exactly. The BasicCaps object closes before DeviceLayout
  // opens, and the Mcu array nests inside DeviceLayout.
  json.BeginObject().Key("BasicCaps").BeginObject();
  JsonFields(json, &caps, kBasicCapsFields);
  json.Key("InstanceString").String(kxsim::Utf8(caps.InstanceString));
  json.Key("InterfaceClassGuid").String(GuidText(caps.InterfaceClassGuid));
  json.EndObject().Key("DeviceLayout").BeginObject();
  JsonFields(json, caps.DeviceLayout, kDeviceLayoutFields);
  json.Key("Mcu").BeginArray();
  for (const MCU_ENTRY& entry : caps.DeviceLayout->Mcu) {
    json.BeginObject();
    JsonFields(json, &entry, kMcuEntryFields);
    json.EndObject();
  }
  // Closes the Mcu array and the DeviceLayout object in that order, then opens AuxState at the top
  // level.
  json.EndArray().EndObject().Key("AuxState").BeginObject();
  JsonFields(json, caps.AuxState, kAuxStateFields);
  json.EndObject().EndObject();
  std::printf("%s\n", json.Text().c_str());
}

// The records as user mode receives them: the internal references read 0.
void PrintHex(const BASIC_CAPS& caps) {
  // The pointers are cleared on a copy, so the host's record keeps the references the next two
  // lines dump through.
  BASIC_CAPS wire = caps;
  wire.ReadCompleteHook = nullptr;
  wire.DeviceLayout = nullptr;
  wire.AuxState = nullptr;
  std::printf("BasicCaps %s\n", HexBytes(&wire, sizeof wire).c_str());
  // Both records are dumped at their full struct sizes straight from the memory the unit's record
  // points to.
  std::printf("DeviceLayout %s\n", HexBytes(caps.DeviceLayout, sizeof(DEVICE_LAYOUT)).c_str());
  std::printf("AuxState %s\n", HexBytes(caps.AuxState, sizeof(AUX_STATE)).c_str());
}

}  // namespace

// Accepts --hex, --product N and --product=N in any order; a later --product replaces an earlier
// one. Any other word fails at once, and both bad arguments and a failing unit return Fail's
// result.
int RunCaps(const Options& options, const std::vector<std::string>& args) {
  if (!options.simulated.empty()) return Fail("caps plugs its own unit; --sim does not apply");
  bool hex = false;
  std::string product;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--hex") {
      hex = true;
    } else if (args[i] == "--product") {
      // ++i consumes the value. A --product given as the last argument has none and fails here.
      if (++i >= args.size()) return Fail("--product needs a product type (1 to 28)");
      product = args[i];
    } else if (args[i].rfind("--product=", 0) == 0) {
      // substr(10) drops the ten-character "--product=" prefix. "--product=" with nothing after it
      // leaves product empty and fails just below.
      product = args[i].substr(10);
    } else {
      return Fail("caps: unknown argument '" + args[i] + "'");
    }
  }
  if (product.empty()) return Fail("caps needs --product N (1 to 28)");
  unsigned productType = 0;
  if (!ParseProductType(product, &productType)) return Fail("no product type '" + product + "' (1 to 28)");
  // This is checked after the loop, so the conflict is caught whichever flag comes first.
  if (hex && options.json) return Fail("caps: --hex and --json exclude each other");

  kxwbulk::Host host;
  // A fresh Host plugs exactly this one unit, so the choice of device does not matter.
  const kxdev::PluggedDevice device = host.PlugProduct(productType);
  if (!NT_SUCCESS(device.addStatus)) return Fail("the simulated unit of product type " + product + " was not added");
  if (!device.Started()) {
    char text[16];
    // "0x" plus eight digits takes 10 characters, which fits the 16-byte buffer.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(device.startStatus));
    return Fail(std::string("the simulated unit did not start: status ") + text);
  }
  // The records as preparation built them, from the unit's own descriptor,
  // instance string, bulk pipes and answers.
  const BASIC_CAPS& caps = kxwbulk::Host::Context(device)->BasicCaps;
  // The conflict check above means at most one of hex and json is set.
  if (hex)
    PrintHex(caps);
  else if (options.json)
    PrintJson(caps);
  else
    PrintText(caps);
  return 0;
}

}  // namespace kxctl
