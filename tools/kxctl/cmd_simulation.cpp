// kxctl events / report: simulated wheels plugged into a fresh driver host.
#include <cstdio>

#include "commands.h"
#include "core/product_identity.h"
#include "device_caps.h"
#include "host/kxwbulk_host.h"
#include "json.h"

namespace kxctl {

namespace {

// Eight zero-padded uppercase digits, e.g. 1 becomes "0x00000001".
std::string IdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}

std::string StatusText(NTSTATUS status) {
  char text[32];
  std::snprintf(text, sizeof text, "status 0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string HexValue(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// What preparation made of a started device: its records and what it read
// from the device (versions, serial number).
void ReportPreparedDevice(const kxdev::PluggedDevice& device) {
  // Reads the driver's device context directly from the simulated host rather than through a
  // control code.
  PFDO_DATA context = kxwbulk::Host::Context(device);
  const BASIC_CAPS& caps = context->BasicCaps;
  std::printf("  capabilities: %s\n", CapsSummary(caps).c_str());
  // When serial numbers are supported, a SerialLength above 4 (for example 8) selects
  // SerialNumberLong, and 4 or less selects SerialNumber.
  std::string serial = "none";
  if (caps.SerialNumberSupported)
    serial = HexValue(caps.SerialLength > 4 ? context->SerialNumberLong : context->SerialNumber);
  std::printf("  read from the device: bootloader %s, firmware %s, serial %s\n",
              HexValue(caps.MainBootloaderVersion).c_str(), HexValue(caps.FirmwareVersion).c_str(), serial.c_str());
}

}  // namespace

// Every type is plugged into one host, so the log holds each plug's entries in plug order; the
// exit is 0 whenever the arguments and --sim were accepted.
int RunEvents(const Options& options, const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("events takes no arguments");
  if (options.simulated.empty()) return Fail("events needs devices: --sim N[,N...]");
  kxwbulk::Host host;
  for (unsigned type : options.simulated) host.PlugProduct(type);
  const auto entries = host.system.eventLog.Entries();
  if (options.json) {
    Json json;
    json.BeginArray();
    // Produces [{"id":"0x...","text":"..."},...], one object per log entry.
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
  int notStarted = 0;
  for (unsigned type : options.simulated) {
    // Counting the entries before the plug lets only this plug's entries print: with 3 logged
    // before and 5 after, entries 3 and 4 print.
    const size_t logged = host.system.eventLog.Entries().size();
    auto device = host.PlugProduct(type);
    const bool added = NT_SUCCESS(device.addStatus);
    // Three outcomes: the add failed, the device was added but its start failed, or it started.
    std::printf("product type %u (vendor %s, product %s): %s\n", type, Hex4(QB70_FAMILY_VENDOR_ID).c_str(),
                Hex4(Qb70ProductIdOfType(type)).c_str(),
                !added ? "NOT added" : (device.Started() ? "started" : "added, NOT started"));
    if (!added) {
      ++notAdded;
    } else if (!device.Started()) {
      ++notStarted;
      std::printf("  start: %s\n", StatusText(device.startStatus).c_str());
    } else {
      PFDO_DATA context = kxwbulk::Host::Context(device);
      std::printf("  identified as type %u; DFU companion interface: %s\n", context->ProductType,
                  context->HasDfuInterface ? "yes" : "no");
      ReportPreparedDevice(device);
    }
    const auto entries = host.system.eventLog.Entries();
    for (size_t i = logged; i < entries.size(); ++i)
      std::printf("  event %s %s\n", IdText(entries[i].messageId).c_str(), entries[i].text.c_str());
  }
  std::printf("%zu device(s), %d not added, %d not started\n", options.simulated.size(), notAdded, notStarted);
  // Exit 1 when any device was not added or not started, 0 otherwise.
  return notAdded == 0 && notStarted == 0 ? 0 : 1;
}

}  // namespace kxctl
