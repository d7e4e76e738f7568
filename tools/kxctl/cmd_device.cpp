// kxctl list / info / caps / report / events: what the driver tells about
// each plugged device through its codes, and the system's event log.
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "core/capability_records.h"
#include "core/ioctl_codes.h"
#include "core/product_identity.h"
#include "device_calls.h"
#include "record_fields.h"
#include "session.h"
#include "transport/usb_requests.h"

namespace kxctl {

namespace {

// Uppercase with a 0x prefix, for any 64-bit value.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Hex4(unsigned value) {
  char text[8];
  // Only the low 16 bits are kept, as four uppercase digits with no prefix. For example, 0x12345
  // becomes "2345" and 0x9 becomes "0009".
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// The records a device returns through its codes.
struct Records {
  // Holds the status of the last call made. It is the basic record's failure if that call failed,
  // otherwise the layout call's status.
  NTSTATUS status = STATUS_SUCCESS;
  // The bytes exactly as returned, which may be shorter than BASIC_CAPS.
  std::vector<uint8_t> basicCaps;
  std::vector<uint8_t> deviceLayout;
  // Zero-initialised, so fields past a short answer read 0.
  BASIC_CAPS caps{};  // the wire record, as its fields
};

// The layout is only requested after the basic record succeeds. If the layout call fails,
// deviceLayout stays empty and status fails, but caps remains filled.
Records ReadRecords(HANDLE h) {
  Records r;
  const auto basic = Call(h, IOCTL_QB70_GET_BASIC_CAPS, {}, sizeof(BASIC_CAPS));
  r.status = basic.status;
  if (!NT_SUCCESS(basic.status)) return r;
  r.basicCaps = basic.output;
  // The copy length is capped at both the answer's size and the struct's, so neither a short nor a
  // long answer overruns.
  std::memcpy(&r.caps, r.basicCaps.data(), std::min(r.basicCaps.size(), sizeof r.caps));
  const auto layout = Call(h, IOCTL_QB70_GET_DEVICE_LAYOUT, {}, sizeof(DEVICE_LAYOUT));
  r.status = layout.status;
  if (NT_SUCCESS(layout.status)) r.deviceLayout = layout.output;
  return r;
}

// The product group, memories, packet size and display module in one line.
std::string CapsSummary(const BASIC_CAPS& caps) {
  char text[256];
  // The group is chosen by first match. A record with both HasDisplayModule and VortanProtocol set
  // reads "display product".
  std::string summary = caps.HasDisplayModule             ? "display product"
                        : caps.VortanProtocol             ? "vendor protocol"
                        : caps.BootloaderCommandsSupported ? "bootloader protocol"
                                                           : "no update protocol";
  // The range starts at the writable low bound (FlashWriteLow), not at FlashReadLow.
  std::snprintf(text, sizeof text, ", flash writable 0x%X-0x%X", caps.FlashWriteLow, caps.FlashHigh);
  summary += text;
  // Three cases: absent, present with a zero size (bounds not printed), or present with bounds and
  // size.
  if (!caps.EepromPresent) {
    summary += ", no EEPROM";
  } else if (caps.EepromSize == 0) {
    summary += ", EEPROM (no bounds given)";
  } else {
    std::snprintf(text, sizeof text, ", EEPROM 0x%X-0x%X (%u bytes)", caps.EepromLow, caps.EepromHigh, caps.EepromSize);
    summary += text;
  }
  if (caps.Space3Present) {
    std::snprintf(text, sizeof text, ", Space3 0x%X-0x%X", caps.Space3Low, caps.Space3High);
    summary += text;
  }
  std::snprintf(text, sizeof text, ", MaxPacket %u", caps.MaxPacket);
  summary += text;
  if (caps.ExtraMcuCount != 0) {
    std::snprintf(text, sizeof text, ", further MCUs: %u", caps.ExtraMcuCount);
    summary += text;
  }
  // Display products get the module named again at the end of the line.
  if (caps.HasDisplayModule) summary += ", display module";
  return summary;
}

// The serial number in the width the capability record gives; nothing when
// the device has none or refuses.
std::optional<uint64_t> SerialNumber(HANDLE h, const BASIC_CAPS& caps) {
  if (!caps.SerialNumberSupported) return std::nullopt;
  // A serial length above 4 asks for 8 bytes, otherwise 4. For example, SerialLength 6 reads 8
  // bytes and SerialLength 0 reads 4.
  const size_t width = caps.SerialLength > 4 ? 8 : 4;
  const auto result = Call(h, IOCTL_QB70_GET_SERIAL_NUMBER, {}, width);
  if (!NT_SUCCESS(result.status)) return std::nullopt;
  uint64_t value = 0;
  // The answer's bytes fill value from its lowest address. Bytes the answer does not cover stay
  // zero.
  std::memcpy(&value, result.output.data(), std::min(result.output.size(), sizeof value));
  return value;
}

// The USB device descriptor (through the descriptor code).
std::vector<uint8_t> DeviceDescriptor(HANDLE h) {
  QB70_DESCRIPTOR_SELECTOR selector{};
  selector.Selector = QB70_SELECTOR_DEVICE;
  const auto result = Call(h, IOCTL_QB70_DFU_GET_DESCRIPTOR,
                           {reinterpret_cast<const uint8_t*>(&selector), sizeof selector}, 18);
  return NT_SUCCESS(result.status) ? result.output : std::vector<uint8_t>{};
}

// A string descriptor's text; empty when the device has none.
std::string StringDescriptor(HANDLE h, uint8_t index) {
  // Index 0 in a device descriptor means no string, so no call is made.
  if (index == 0) return {};
  QB70_DESCRIPTOR_SELECTOR selector{};
  selector.Selector = QB70_SELECTOR_STRING;
  selector.StringIndex = index;
  const auto result = Call(h, IOCTL_QB70_DFU_GET_DESCRIPTOR,
                           {reinterpret_cast<const uint8_t*>(&selector), sizeof selector}, 512);
  // A failing call, or an answer shorter than the two-byte header, gives an empty name.
  if (!NT_SUCCESS(result.status) || result.output.size() < 2) return {};
  return Utf16Field(std::span<const uint8_t>(result.output).subspan(2));  // after bLength, bDescriptorType
}

int RunList(Session& session, const Options& options) {
  nlohmann::json list = nlohmann::json::array();
  // Builds one JSON entry per plugged device, and any open failure is stored as that entry's
  // status. Opened devices get the product type, which stays 0 if its call fails, plus the ids and
  // product name taken from the descriptor.
  for (size_t d = 0; d < session.DeviceCount(); ++d) {
    nlohmann::json entry = {{"device", d}, {"simulatedType", session.SimulatedType(d)}};
    HANDLE h = nullptr;
    const NTSTATUS open = session.Open(d, &h);
    if (!NT_SUCCESS(open)) {
      entry["status"] = StatusName(open);
    } else {
      uint32_t type = 0;
      CallWord(h, IOCTL_QB70_GET_PRODUCT_TYPE, {}, &type);
      entry["productType"] = type;
      const std::vector<uint8_t> descriptor = DeviceDescriptor(h);
      if (descriptor.size() >= 18) {
        // In the standard layout, idVendor is at offset 8, idProduct at offset 10 (both
        // little-endian) and iProduct at offset 15.
        entry["vendorId"] = Hex4(descriptor[8] | descriptor[9] << 8);
        entry["productId"] = Hex4(descriptor[10] | descriptor[11] << 8);
        entry["name"] = StringDescriptor(h, descriptor[15]);
      }
    }
    list.push_back(entry);
  }
  // JSON mode prints the whole array on one line and skips the text lines.
  if (options.json) {
    std::printf("%s\n", list.dump().c_str());
    return kExitOk;
  }
  for (const auto& e : list) {
    if (e.contains("status")) {
      std::printf("%u: simulated type %u, not open: %s\n", e["device"].get<unsigned>(),
                  e["simulatedType"].get<unsigned>(), e["status"].get<std::string>().c_str());
      continue;
    }
    // value() with defaults covers entries whose descriptor was short and so have no name or ids;
    // those print "" and "?".
    std::printf("%u: product type %u, \"%s\", vendor %s, product %s\n", e["device"].get<unsigned>(),
                e["productType"].get<unsigned>(), e.value("name", std::string()).c_str(),
                e.value("vendorId", std::string("?")).c_str(), e.value("productId", std::string("?")).c_str());
  }
  return kExitOk;
}

// A word code: its value, or its failure as a status name.
nlohmann::json WordOrStatus(HANDLE h, ULONG code, std::span<const uint8_t> input = {}) {
  uint32_t value = 0;
  const NTSTATUS status = CallWord(h, code, input, &value);
  if (!NT_SUCCESS(status)) return StatusName(status);
  return Hex(value);
}

int RunInfo(Session& session, const Options& options) {
  // A null handle returns kExitUsage. Failing to read the capability records ends the command, but
  // every later query only leaves its own key absent or shows a status.
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  const Records records = ReadRecords(h);
  if (!NT_SUCCESS(records.status)) return Fail(FailureText("reading the capability records", records.status));
  nlohmann::json info;
  uint32_t type = 0;
  CallWord(h, IOCTL_QB70_GET_PRODUCT_TYPE, {}, &type);
  info["productType"] = type;
  info["firmwareVersion"] = WordOrStatus(h, IOCTL_QB70_GET_FIRMWARE_VERSION);
  info["bootloaderVersion"] = WordOrStatus(h, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION);
  // The same firmware-version code, sent with an input word of 1.
  info["secondFirmwareVersion"] = WordOrStatus(h, IOCTL_QB70_GET_FIRMWARE_VERSION, WordBytes(1));
  info["bootloaderVersionWord"] = WordOrStatus(h, IOCTL_QB70_GET_BOOTLOADER_VERSION);
  // The serial width follows the device's own record, read just above.
  const auto serial = SerialNumber(h, records.caps);
  info["serialNumber"] = serial ? nlohmann::json(Hex(*serial)) : nlohmann::json(nullptr);
  info["bulkMode"] = WordOrStatus(h, IOCTL_QB70_GET_BULK_MODE);
  info["successfulUpdates"] = WordOrStatus(h, IOCTL_QB70_GET_UPDATE_COUNT);
  info["displayConnected"] = WordOrStatus(h, IOCTL_QB70_GET_DISPLAY_CONNECTED);
  uint32_t instanceSize = 0;
  // The size is fetched first and then used as the read length. If either call fails,
  // instanceString is left out.
  if (NT_SUCCESS(CallWord(h, IOCTL_QB70_GET_INSTANCE_STRING_SIZE, {}, &instanceSize))) {
    const auto text = Call(h, IOCTL_QB70_GET_INSTANCE_STRING, {}, instanceSize);
    if (NT_SUCCESS(text.status)) info["instanceString"] = Utf16Field(text.output);
  }
  info["BasicCaps"] = BasicCapsJson(records.basicCaps);
  info["DeviceLayout"] = DeviceLayoutJson(records.deviceLayout);
  // The DFU interface's records, on the products that have it.
  const auto version = Call(h, IOCTL_QB70_DFU_GET_INTERFACE_VERSION, {}, 24);
  if (NT_SUCCESS(version.status)) {
    nlohmann::json values = nlohmann::json::array();
    for (size_t i = 0; i < 6; ++i) values.push_back(Word(version.output, 4 * i));
    info["interfaceVersion"] = values;
    const auto identity = Call(h, IOCTL_QB70_DFU_GET_DEVICE_IDENTITY, {}, sizeof(QB70_DEVICE_IDENTITY_RECORD));
    if (NT_SUCCESS(identity.status)) info["deviceIdentity"] = HexBytes(identity.output);
    const auto dfu = Call(h, IOCTL_QB70_DFU_GET_IDENTITY, {}, sizeof(QB70_DFU_IDENTITY_RECORD));
    if (NT_SUCCESS(dfu.status)) {
      const std::span<const uint8_t> r(dfu.output);
      // Each string field is read after its two header bytes, for at most 254 bytes.
      info["dfuIdentity"] = {
          {"vendorId", Hex4(Word(r, 0))},
          {"productId", Hex4(Word(r, 4))},
          {"serial", Utf16Field(r.subspan(offsetof(QB70_DFU_IDENTITY_RECORD, SerialString) + 2, 254))},
          {"manufacturer", Utf16Field(r.subspan(offsetof(QB70_DFU_IDENTITY_RECORD, ManufacturerString) + 2, 254))},
          {"product", Utf16Field(r.subspan(offsetof(QB70_DFU_IDENTITY_RECORD, ProductString) + 2, 254))},
          {"flags", Word(r, offsetof(QB70_DFU_IDENTITY_RECORD, Flags))},
          {"directUpdateSupported", Word(r, offsetof(QB70_DFU_IDENTITY_RECORD, DirectUpdateSupported))},
      };
    }
  }
  if (options.json) {
    std::printf("%s\n", info.dump().c_str());
    return kExitOk;
  }
  std::printf("device %u: product type %u\n", options.device, type);
  // Only present keys are printed, in this fixed order. Strings print bare and other values print
  // as JSON text, so a serial number the device did not give prints as null.
  for (const char* key : {"firmwareVersion", "bootloaderVersion", "secondFirmwareVersion", "bootloaderVersionWord",
                          "serialNumber", "bulkMode", "successfulUpdates", "displayConnected", "instanceString"})
    if (info.contains(key))
      std::printf("%s: %s\n", key, info[key].is_string() ? info[key].get<std::string>().c_str() : info[key].dump().c_str());
  for (const char* key : {"interfaceVersion", "deviceIdentity", "dfuIdentity"})
    if (info.contains(key)) std::printf("%s: %s\n", key, info[key].dump().c_str());
  std::printf("[BasicCaps]\n");
  PrintBasicCaps(records.basicCaps);
  std::printf("[DeviceLayout]\n");
  PrintDeviceLayout(records.deviceLayout);
  return kExitOk;
}

int RunCaps(const Options& options, unsigned productType, bool hex) {
  // The options are copied with a single simulated type and device 0, so the session plugs only
  // that unit and opens it. The records are then read through the codes like those of any device.
  Options own = options;
  own.simulated = {productType};
  own.device = 0;
  Session session(own);
  const kxdev::PluggedDevice& device = session.Device(0);
  if (!NT_SUCCESS(device.addStatus))
    return Fail("the simulated unit of product type " + std::to_string(productType) + " was not added");
  if (!device.Started()) return Fail(FailureText("starting the simulated unit", device.startStatus));
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  const Records records = ReadRecords(h);
  if (!NT_SUCCESS(records.status)) return Fail(FailureText("reading the capability records", records.status));
  if (hex) {
    // Only the two records' raw bytes are printed, exactly as the codes returned them.
    std::printf("BasicCaps %s\n", HexBytes(records.basicCaps).c_str());
    std::printf("DeviceLayout %s\n", HexBytes(records.deviceLayout).c_str());
  } else if (options.json) {
    const nlohmann::json caps = {{"BasicCaps", BasicCapsJson(records.basicCaps)},
                                 {"DeviceLayout", DeviceLayoutJson(records.deviceLayout)}};
    std::printf("%s\n", caps.dump().c_str());
  } else {
    std::printf("[BasicCaps]\n");
    PrintBasicCaps(records.basicCaps);
    std::printf("[DeviceLayout]\n");
    PrintDeviceLayout(records.deviceLayout);
  }
  return kExitOk;
}

int RunReport(const Options& options) {
  // The event log is copied right after the session is built, so the listing holds only entries
  // from before these queries.
  if (options.simulated.empty()) return Fail("report needs devices: --sim N[,N...] or --sim all");
  Options quiet = options;
  quiet.events = false;
  Session session(quiet);
  int notAdded = 0, notStarted = 0;
  const auto entries = session.host().system.eventLog.Entries();
  for (size_t d = 0; d < session.DeviceCount(); ++d) {
    const kxdev::PluggedDevice& device = session.Device(d);
    const unsigned type = session.SimulatedType(d);
    const bool added = NT_SUCCESS(device.addStatus);
    // The vendor id and product id come from the family constant and the type's table entry, not
    // from the device.
    std::printf("product type %u (vendor %s, product %s): %s\n", type, Hex4(QB70_FAMILY_VENDOR_ID).c_str(),
                Hex4(Qb70ProductIdOfType(type)).c_str(),
                !added ? "NOT added" : (device.Started() ? "started" : "added, NOT started"));
    HANDLE h = nullptr;
    // Failing to add or to start counts against the exit code. Failing to open is only printed.
    if (!added) {
      ++notAdded;
    } else if (!device.Started()) {
      ++notStarted;
      std::printf("  start: %s\n", FailureText("start", device.startStatus).c_str());
    } else if (const NTSTATUS open = session.Open(d, &h); !NT_SUCCESS(open)) {
      std::printf("  %s\n", FailureText("opening its interface", open).c_str());
    } else {
      const Records records = ReadRecords(h);
      uint32_t reported = 0;
      // The reported type can differ from the simulated one, and a failing call leaves 0. Firmware
      // and bootloader likewise print 0x0 when their calls fail.
      CallWord(h, IOCTL_QB70_GET_PRODUCT_TYPE, {}, &reported);
      const bool dfu = NT_SUCCESS(Call(h, IOCTL_QB70_DFU_GET_INTERFACE_VERSION, {}, 24).status);
      std::printf("  identified as type %u; DFU companion interface: %s\n", reported, dfu ? "yes" : "no");
      std::printf("  capabilities: %s\n", CapsSummary(records.caps).c_str());
      uint32_t firmware = 0, bootloader = 0;
      CallWord(h, IOCTL_QB70_GET_FIRMWARE_VERSION, {}, &firmware);
      CallWord(h, IOCTL_QB70_GET_MAIN_BOOTLOADER_VERSION, {}, &bootloader);
      const auto serial = SerialNumber(h, records.caps);
      std::printf("  read from the device: bootloader %s, firmware %s, serial %s\n", Hex(bootloader).c_str(),
                  Hex(firmware).c_str(), serial ? Hex(*serial).c_str() : "none");
    }
  }
  std::printf("event log:\n");
  for (const auto& e : entries)
    std::printf("  %s %s\n", StatusHex(static_cast<NTSTATUS>(e.messageId)).c_str(), e.text.c_str());
  std::printf("%zu device(s), %d not added, %d not started\n", session.DeviceCount(), notAdded, notStarted);
  // Returns kExitUsage when any unit was not added or not started. Open failures do not change the
  // result.
  return notAdded == 0 && notStarted == 0 ? kExitOk : kExitUsage;
}

int RunEvents(const Options& options) {
  // Like the report, the listing is a copy taken once the session has plugged its devices.
  if (options.simulated.empty()) return Fail("events needs devices: --sim N[,N...]");
  Options quiet = options;
  quiet.events = false;
  Session session(quiet);
  const auto entries = session.host().system.eventLog.Entries();
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries)
      list.push_back({{"id", StatusHex(static_cast<NTSTATUS>(e.messageId))}, {"text", e.text}});
    std::printf("%s\n", list.dump().c_str());
  } else {
    for (const auto& e : entries)
      std::printf("%s %s\n", StatusHex(static_cast<NTSTATUS>(e.messageId)).c_str(), e.text.c_str());
  }
  return kExitOk;
}

}  // namespace

// Each callback only stores an action, so the session is built and devices are plugged when the
// chosen action runs. The lambdas capture options and action by reference, so both must outlive
// that run. product and hex live in shared_ptrs, captured by value, so the storage the parser
// fills stays valid.
void AddDeviceCommands(CLI::App& app, const Options& options, Action& action) {
  app.add_subcommand("list", "the plugged devices: product type, name, vendor and product id")->callback([&] {
    action = [&] {
      Session session(options);
      return RunList(session, options);
    };
  });
  app.add_subcommand("info", "everything the driver reports about --device through its codes")->callback([&] {
    action = [&] {
      Session session(options);
      return RunInfo(session, options);
    };
  });
  auto* caps = app.add_subcommand("caps", "the capability records a started unit of a product type returns");
  auto product = std::make_shared<unsigned>(0);
  auto hex = std::make_shared<bool>(false);
  // Because the option is required and range-checked, RunCaps always gets a type from 1 to 28.
  caps->add_option("--product", *product, "product type (1-28)")->required()->check(CLI::Range(1u, 28u));
  caps->add_flag("--hex", *hex, "the records' bytes as user mode receives them");
  caps->callback([&, product, hex] {
    // Throwing here, while the command line is parsed, makes either conflict a command-line error
    // before anything is plugged.
    if (*hex && options.json) throw CLI::ValidationError("caps", "--hex and --json exclude each other");
    if (!options.simulated.empty()) throw CLI::ValidationError("caps", "caps plugs its own unit; --sim does not apply");
    action = [&, product, hex] { return RunCaps(options, *product, *hex); };
  });
  app.add_subcommand("report", "plug the --sim devices and report what the driver says of each")->callback([&] {
    action = [&] { return RunReport(options); };
  });
  app.add_subcommand("events", "plug the --sim devices and print the event log")->callback([&] {
    action = [&] { return RunEvents(options); };
  });
}

}  // namespace kxctl
