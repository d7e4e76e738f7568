// What the tests of kxRedevIra read back from the simulated machine: the
// vendor requests a wheel got, the device interface the driver registered,
// the power requests that reached the bottom of the stack.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/redevira_host.h"
#include "kxfamily/identity.h"
#include "kxfamily/protocol.h"
#include "redevira_public.h"

namespace kxredevira::testing {

// A setup packet as "bmRequestType bRequest wValue wIndex wLength" in hex.
inline std::string SetupText(const kxsim::SetupPacket& s) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x %02x %04x %04x %04x", s.bmRequestType, s.bRequest, s.wValue, s.wIndex,
                s.wLength);
  return text;
}

// Every setup packet the wheel got, in order.
inline std::vector<std::string> SetupsSeen(Host& host, const kxdev::PluggedDevice& device) {
  std::vector<std::string> out;
  for (const kxsim::UsbExchange& e : host.Transcript(device))
    if (e.kind == kxsim::UsbExchange::Kind::Setup) out.push_back(SetupText(e.setup));
  return out;
}

// The setup packets of the vendor requests the wheel got.
inline std::vector<std::string> VendorSetups(kxdev::HidModeWheel& wheel) {
  std::vector<std::string> out;
  for (const kxdev::HidRequestSeen& r : wheel.Requests()) out.push_back(SetupText(r.setup));
  return out;
}

// The request's `occurrence`-th time among `seen` (a copy: the wheel hands
// out its record by value).
inline std::optional<kxdev::HidRequestSeen> FindRequest(const std::vector<kxdev::HidRequestSeen>& seen,
                                                        uint8_t request, int occurrence = 0) {
  for (const kxdev::HidRequestSeen& r : seen)
    if (r.setup.bRequest == request && occurrence-- == 0) return r;
  return std::nullopt;
}

inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// The interface class the driver registered for the device, as a product
// type (0: none registered).
inline ULONG RegisteredProductType(Host& host, const kxsim::DeviceNode* node) {
  const std::pair<ULONG, GUID> classes[] = {
      {10, GUID_DEVINTERFACE_KXREDEVIRA_10}, {11, GUID_DEVINTERFACE_KXREDEVIRA_11},
      {12, GUID_DEVINTERFACE_KXREDEVIRA_12}, {14, GUID_DEVINTERFACE_KXREDEVIRA_14},
      {18, GUID_DEVINTERFACE_KXREDEVIRA_18}, {20, GUID_DEVINTERFACE_KXREDEVIRA_20}};
  for (const kxsim::DeviceInterfaceRecord& r : host.system.Interfaces()) {
    if (r.device != node) continue;
    for (const auto& [type, guid] : classes)
      if (SameGuid(r.classGuid, guid)) return type;
  }
  return 0;
}

inline bool InterfaceEnabled(Host& host, const kxsim::DeviceNode* node) {
  for (const kxsim::DeviceInterfaceRecord& r : host.system.Interfaces())
    if (r.device == node) return r.enabled;
  return false;
}

inline std::vector<uint8_t> Dword(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

}  // namespace kxredevira::testing
