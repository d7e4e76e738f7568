/*
 * Plugs simulated USB devices into a simulated system. It creates device nodes with hardware IDs
 * in the VID/PID/REV form, owns a UsbPort for each node that has a function, and reports arrival
 * to PnP. When a node goes, its onGone hook calls Forget, which detaches it, frees its port and
 * destroys it. Unplug disconnects the port and reports the removal at once, while UnplugLater
 * posts the removal. The destructor unplugs everything and aborts if any node is still waiting for
 * its handles to close.
 */
#include "kxdev/bus.h"

#include <algorithm>
#include <cstdio>

#include "kxsim/usb_host.h"

namespace kxdev {

std::string DeviceIdOf(uint16_t vendorId, uint16_t productId) {
  char text[32];
  // For example, vendor 0x1234 and product 0xABCD give USB\VID_1234&PID_ABCD.
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendorId, productId);
  return text;
}

std::vector<std::string> UsbHardwareIds(uint16_t vendorId, uint16_t productId, uint16_t revision) {
  char withRevision[48];
  std::snprintf(withRevision, sizeof withRevision, "%s&REV_%04X", DeviceIdOf(vendorId, productId).c_str(), revision);
  // The most specific ID comes first: the one with the revision, then the one without.
  return {withRevision, DeviceIdOf(vendorId, productId)};
}

// Builds a UTF-16LE multi-string: each string ends in a zero unit and the list ends in one more,
// so an empty list gives just 00 00.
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

Bus::~Bus() {
  UnplugAll();
  std::lock_guard lock(mutex_);
  if (!plugged_.empty()) {
    std::fprintf(stderr, "kxdev: the bus went while %zu device(s) waited for their handles to close\n",
                 plugged_.size());
    // The process stops rather than let nodes outlive a bus that their onGone hooks point to.
    std::abort();
  }
}

PluggedDevice Bus::Plug(DeviceIdentity identity, kxsim::UsbFunction* function) {
  kxsim::DeviceNode* node = nullptr;
  kxsim::UsbPort* port = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (identity.instanceId.empty()) {
      char text[32];
      // Without a given instance ID, one is built from the product ID and the port counter. The
      // counter advances on every plug either way.
      std::snprintf(text, sizeof text, "6&2c9a%04x&0&%d", identity.productId, nextPort_);
      identity.instanceId = text;
    }
    ++nextPort_;
    if (!identity.hardwareIds)
      identity.hardwareIds = MultiString(UsbHardwareIds(identity.vendorId, identity.productId, identity.revision));
    // The node and its port are registered under the lock before the function is told it is
    // attached.
    node = &system_.CreateDeviceNode(DeviceIdOf(identity.vendorId, identity.productId), identity.instanceId,
                                     *identity.hardwareIds);
    plugged_.push_back(node);
    if (function != nullptr) {
      ports_.emplace_back(node, std::make_unique<kxsim::UsbPort>(system_.scheduler, *function));
      port = ports_.back().second.get();
    }
  }
  // Attaching and PnP arrival run without the bus lock.
  if (port != nullptr) function->Attached(*port);
  kxsim::usb::Attach(*node, port);
  // Forget runs when the system reports the node gone, not when Unplug is called.
  node->onGone = [this](kxsim::DeviceNode& gone) { Forget(gone); };
  const kxsim::ArrivalOutcome outcome = system_.pnp.DeviceArrived(*node, driver_);
  return PluggedDevice{node, outcome.add, outcome.start};
}

void Bus::Forget(kxsim::DeviceNode& node) {
  kxsim::usb::Detach(node);
  std::unique_ptr<kxsim::UsbPort> port;
  {
    std::lock_guard lock(mutex_);
    // The port is moved out under the lock and destroyed after the lock is released, just before
    // the node itself.
    for (auto& p : ports_)
      if (p.first == &node) port = std::move(p.second);
    std::erase_if(ports_, [&node](const auto& p) { return p.first == &node; });
    std::erase(plugged_, &node);
  }
  port.reset();
  system_.DestroyDeviceNode(node);
}

namespace {
void Disconnect(std::vector<std::pair<kxsim::DeviceNode*, std::unique_ptr<kxsim::UsbPort>>>& ports,
                const kxsim::DeviceNode* node) {
  for (auto& p : ports)
    if (p.first == node) p.second->Disconnect();
}
}  // namespace

void Bus::Unplug(PluggedDevice& device) {
  kxsim::DeviceNode* node = device.node;
  if (node == nullptr) return;
  // Clearing the handle first makes a second Unplug of the same device do nothing.
  device.node = nullptr;
  {
    std::lock_guard lock(mutex_);
    Disconnect(ports_, node);
  }
  system_.pnp.DeviceUnplugged(*node);
}

void Bus::UnplugLater(const PluggedDevice& device) {
  if (device.node == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    Disconnect(ports_, device.node);
  }
  // Unlike Unplug, this leaves device.node set and only posts the removal.
  system_.pnp.PostDeviceUnplugged(*device.node);
}

void Bus::UnplugAll() {
  for (;;) {
    PluggedDevice device;
    {
      std::lock_guard lock(mutex_);
      // Devices that left the bus and wait for their handles are skipped.
      auto it = std::find_if(plugged_.rbegin(), plugged_.rend(), [](kxsim::DeviceNode* n) { return n->present.load(); });
      if (it == plugged_.rend()) break;
      device.node = *it;
    }
    Unplug(device);
  }
  // Waits for PnP to finish the removals so that nodes can be forgotten before the destructor
  // checks plugged_.
  system_.pnp.WaitIdle();
}

}  // namespace kxdev
