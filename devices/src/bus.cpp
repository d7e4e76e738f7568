#include "kxdev/bus.h"

#include <algorithm>
#include <cstdio>

#include "kxsim/framework_host.h"
#include "kxsim/usb_host.h"

namespace kxdev {

std::string DeviceIdOf(uint16_t vendorId, uint16_t productId) {
  char text[32];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendorId, productId);
  return text;
}

std::vector<std::string> UsbHardwareIds(uint16_t vendorId, uint16_t productId, uint16_t revision) {
  char withRevision[48];
  std::snprintf(withRevision, sizeof withRevision, "%s&REV_%04X", DeviceIdOf(vendorId, productId).c_str(), revision);
  return {withRevision, DeviceIdOf(vendorId, productId)};
}

std::vector<uint8_t> MultiString(const std::vector<std::u16string>& strings) {
  std::vector<uint8_t> bytes;
  auto put = [&bytes](char16_t unit) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (const auto& s : strings) {
    for (char16_t c : s) put(c);
    put(0);
  }
  put(0);
  return bytes;
}

std::vector<uint8_t> MultiString(const std::vector<std::string>& strings) {
  std::vector<std::u16string> wide;
  for (const auto& s : strings) wide.push_back(kxsim::Utf16(s));
  return MultiString(wide);
}

Bus::~Bus() { UnplugAll(); }

PluggedDevice Bus::Plug(DeviceIdentity identity, kxsim::UsbFunction* function) {
  if (identity.instanceId.empty()) {
    char text[32];
    std::snprintf(text, sizeof text, "6&2c9a%04x&0&%d", identity.productId, nextPort_);
    identity.instanceId = text;
  }
  ++nextPort_;
  if (!identity.hardwareIds)
    identity.hardwareIds = MultiString(UsbHardwareIds(identity.vendorId, identity.productId, identity.revision));
  kxsim::DeviceNode& node = system_.CreateDeviceNode(DeviceIdOf(identity.vendorId, identity.productId),
                                                     identity.instanceId, *identity.hardwareIds);
  plugged_.push_back(&node);
  kxsim::UsbPort* port = nullptr;
  if (function != nullptr) {
    ports_.emplace_back(&node, std::make_unique<kxsim::UsbPort>(system_.scheduler, *function));
    port = ports_.back().second.get();
    function->Attached(*port);
  }
  kxsim::usb::Attach(node, port);
  PluggedDevice device{&node, kxsim::fx::AddDevice(driver_, node)};
  return device;
}

void Bus::Unplug(PluggedDevice& device) {
  if (device.node == nullptr) return;
  kxsim::fx::RemoveDevice(*device.node);
  kxsim::usb::Detach(*device.node);
  std::erase_if(ports_, [&device](const auto& p) { return p.first == device.node; });
  std::erase(plugged_, device.node);
  system_.DestroyDeviceNode(*device.node);
  device.node = nullptr;
}

void Bus::UnplugAll() {
  while (!plugged_.empty()) {
    PluggedDevice device{plugged_.back(), 0};
    Unplug(device);
  }
}

}  // namespace kxdev
