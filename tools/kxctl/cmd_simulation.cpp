// kxctl events / report: simulated wheels plugged into a fresh driver host.
#include <cstdio>

#include "commands.h"
#include "core/product_identity.h"
#include "device_caps.h"
#include "firmware/device_info.h"
#include "host/kxwbulk_host.h"
#include "host/transport_setup.h"
#include "json.h"

namespace kxctl {

namespace {

std::string IdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

std::string StatusOr(NTSTATUS status, const std::string& value) {
  if (NT_SUCCESS(status)) return value;
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string HexValue(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Brings the device's USB side up over the simulated wheel, then reads its
// identity with the driver's own commands, the way preparation will. False
// when the USB side could not be brought up.
bool ReportTransportAndIdentity(const kxdev::PluggedDevice& device) {
  const NTSTATUS up = kxwbulk::SetUpTransport(device);
  PFDO_DATA context = kxwbulk::Host::Context(device);
  if (!NT_SUCCESS(up)) {
    std::printf("  transport: not up, status 0x%08X\n", static_cast<unsigned>(up));
    kxwbulk::TearDownTransport(device);
    return false;
  }
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  BASIC_CAPS& caps = context->BasicCaps;
  std::printf("  capabilities: %s\n", CapsSummary(caps).c_str());
  USHORT bootloader = 0;
  const NTSTATUS bootStatus = GetBootloaderVersion(wdf, 0, &bootloader);
  if (NT_SUCCESS(bootStatus)) caps.MainBootloaderVersion = bootloader;
  ULONG firmware = 0;
  const NTSTATUS firmwareStatus = GetFirmwareVersion(wdf, 0, &firmware);
  std::string serial = "none";
  if (caps.SerialNumberSupported && caps.LongSerialByRequest) {
    ULONG64 value = 0;
    const NTSTATUS status = GetSerialNumberLongLong(wdf, &value);
    serial = StatusOr(status, HexValue(value));
  } else if (caps.SerialNumberSupported) {
    ULONG value = 0;
    const NTSTATUS status = GetSerialNumber(wdf, &value);
    serial = StatusOr(status, HexValue(value));
  }
  std::printf("  read from the device: bootloader %s, firmware %s, serial %s\n",
              StatusOr(bootStatus, HexValue(bootloader)).c_str(), StatusOr(firmwareStatus, HexValue(firmware)).c_str(),
              serial.c_str());
  kxwbulk::TearDownTransport(device);
  return true;
}

}  // namespace

int RunEvents(const Options& options, const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("events takes no arguments");
  if (options.simulated.empty()) return Fail("events needs devices: --sim N[,N...]");
  kxwbulk::Host host;
  for (unsigned type : options.simulated) host.PlugProduct(type);
  const auto entries = host.system.eventLog.Entries();
  if (options.json) {
    Json json;
    json.BeginArray();
    for (const auto& e : entries) json.BeginObject().Key("id").String(IdText(e.messageId)).Key("text").String(e.text).EndObject();
    json.EndArray();
    std::printf("%s\n", json.Text().c_str());
  } else {
    for (const auto& e : entries) std::printf("%s %s\n", IdText(e.messageId).c_str(), e.text.c_str());
  }
  return 0;
}

int RunReport(const Options& options, const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("report takes no arguments");
  if (options.simulated.empty()) return Fail("report needs devices: --sim N[,N...] or --sim all");
  kxwbulk::Host host;
  int notAdded = 0;
  int notUp = 0;
  for (unsigned type : options.simulated) {
    const size_t logged = host.system.eventLog.Entries().size();
    auto device = host.PlugProduct(type);
    std::printf("product type %u (vendor %s, product %s): %s\n", type, Hex4(QB70_FAMILY_VENDOR_ID).c_str(),
                Hex4(Qb70ProductIdOfType(type)).c_str(), device.Added() ? "added" : "NOT added");
    if (device.Added()) {
      PFDO_DATA context = kxwbulk::Host::Context(device);
      std::printf("  identified as type %u; DFU companion interface at start: %s\n", context->ProductType,
                  context->HasDfuInterface ? "yes" : "no");
      if (!ReportTransportAndIdentity(device)) ++notUp;
    } else {
      ++notAdded;
    }
    const auto entries = host.system.eventLog.Entries();
    for (size_t i = logged; i < entries.size(); ++i)
      std::printf("  event %s %s\n", IdText(entries[i].messageId).c_str(), entries[i].text.c_str());
  }
  std::printf("%zu device(s), %d not added, %d without transport\n", options.simulated.size(), notAdded, notUp);
  return notAdded == 0 && notUp == 0 ? 0 : 1;
}

}  // namespace kxctl
