// kxctl modes: a fresh simulated machine with kxRedevIra installed, one
// HID-mode wheel plugged per product type given; what went over each
// wheel's default pipe, as the wheel saw it.
#include "cmd_modes.h"

#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "host/redevira_host.h"
#include "kxsim/registry.h"

namespace kxctl {

namespace {

// Space-separated lower-case bytes; {0x12, 0xAB} gives "12 ab", and an empty vector gives "".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, text.empty() ? "%02x" : " %02x", b);
    text += byte;
  }
  return text;
}

// The five setup fields in hex; bmRequestType 0xC0, bRequest 0x01, wValue 2, wIndex 0 and wLength
// 4 give "c0 01 0002 0000 0004".
std::string SetupText(const kxsim::SetupPacket& s) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x %02x %04x %04x %04x", s.bmRequestType, s.bRequest, s.wValue, s.wIndex,
                s.wLength);
  return text;
}

// Always eight upper-case hex digits, so success prints as 0x00000000.
std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// The first id of the device's hardware-id property.
std::string FirstHardwareId(const kxsim::DeviceNode& node) {
  // The property bytes are read as little-endian UTF-16 code units up to the first zero unit; a
  // trailing odd byte is ignored. The bytes 'U' 0 'S' 0 'B' 0 0 0 give "USB".
  std::u16string id;
  for (size_t i = 0; i + 1 < node.hardwareIds.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(node.hardwareIds[i] | node.hardwareIds[i + 1] << 8);
    if (c == 0) break;
    id.push_back(c);
  }
  return kxsim::Utf8(id);
}

// One plugged wheel: its add and start statuses, the transcript of its default pipe, and the
// device code it reports afterwards.
struct WheelRecord {
  unsigned productType;
  std::string hardwareId;
  NTSTATUS add;
  NTSTATUS start;
  std::vector<kxsim::UsbExchange> exchanges;
  uint16_t deviceCode;
};

// Only setup exchanges are listed. A device-to-host request always gets a "data" member, even an
// empty one, while the text form skips empty data.
nlohmann::json ToJson(const WheelRecord& w) {
  nlohmann::json requests = nlohmann::json::array();
  for (const kxsim::UsbExchange& e : w.exchanges) {
    if (e.kind != kxsim::UsbExchange::Kind::Setup) continue;
    nlohmann::json r = {{"setup", SetupText(e.setup)}, {"answer", e.outcome}};
    if (e.setup.DeviceToHost()) r["data"] = Hex(e.data);
    requests.push_back(std::move(r));
  }
  return {{"productType", w.productType}, {"hardwareId", w.hardwareId}, {"addStatus", StatusText(w.add)},
          {"startStatus", StatusText(w.start)}, {"requests", std::move(requests)}, {"deviceCode", w.deviceCode}};
}

void PrintText(const WheelRecord& w, size_t number) {
  std::printf("wheel %zu: product type %u, %s\n", number, w.productType, w.hardwareId.c_str());
  std::printf("  add %s, start %s\n", StatusText(w.add).c_str(), StatusText(w.start).c_str());
  for (const kxsim::UsbExchange& e : w.exchanges) {
    if (e.kind != kxsim::UsbExchange::Kind::Setup) continue;
    std::string line = "  sent " + SetupText(e.setup) + "  answer " + e.outcome;
    // Pads the outcome to nine columns so the data lines up; a 3-character outcome gets six
    // spaces, and any outcome of eight or more characters gets one space.
    if (e.setup.DeviceToHost() && !e.data.empty()) line += std::string(9 - std::min<size_t>(e.outcome.size(), 8), ' ') + Hex(e.data);
    std::printf("%s\n", line.c_str());
  }
  std::printf("  device code now %u\n", static_cast<unsigned>(w.deviceCode));
}

}  // namespace

// Splits the text on commas and parses each item as decimal. Because the loop runs while `start`
// is at most the size, an empty string or a trailing comma yields an empty item and returns false.
// Entries pushed before a bad item stay in `productTypes`, and duplicates are accepted.
bool ParseHidList(const std::string& text, std::vector<unsigned>* productTypes) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    char* rest = nullptr;
    const unsigned long value = std::strtoul(item.c_str(), &rest, 10);
    const bool served = std::find(std::begin(kxredevira::kServedProductTypes), std::end(kxredevira::kServedProductTypes),
                                  value) != std::end(kxredevira::kServedProductTypes);
    // `*rest != 0` rejects an item with anything after its digits, such as "18x".
    if (item.empty() || *rest != 0 || !served) return false;
    productTypes->push_back(static_cast<unsigned>(value));
    start = end + 1;
  }
  return true;
}

int RunModes(const std::vector<unsigned>& productTypes, bool json) {
  if (productTypes.empty()) {
    std::fprintf(stderr, "kxctl: modes needs wheels: --sim-hid TYPE[,TYPE...]\n");
    return 1;
  }
  std::vector<WheelRecord> wheels;
  {
    // Every wheel is plugged into this one host, in the order given; the block ends the host's
    // life before printing, so only the copied records are used afterwards.
    kxredevira::Host host;
    for (unsigned type : productTypes) {
      kxdev::PluggedDevice device = host.PlugProduct(type);
      // Draining runs the plug's pending work so that the transcript and device code below reflect
      // the finished add and start.
      host.Drain();
      wheels.push_back({type, FirstHardwareId(*device.node), device.addStatus, device.startStatus,
                        host.Transcript(device), host.Wheel(device)->DeviceCode()});
    }
  }
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const WheelRecord& w : wheels) out.push_back(ToJson(w));
    std::printf("%s\n", out.dump(2).c_str());
  } else {
    for (size_t i = 0; i < wheels.size(); ++i) PrintText(wheels[i], i + 1);
  }
  return 0;
}

void AddModeCommands(CLI::App& app, const Options& options, Action& action) {
  // The wheels come from the --sim-hid list in the global options, not from an argument of this
  // subcommand.
  app.add_subcommand("modes", "plug the --sim-hid wheels under the mode selector; what it sent, what they answered")
      ->callback([&] { action = [&] { return RunModes(options.simulatedHid, options.json); }; });
}

}  // namespace kxctl
