// The simulated USB bus: it enumerates simulated devices (their identity and
// hardware ids) and reports them to the plug-and-play manager, which adds
// and starts them with the loaded driver; when a device is pulled out the
// manager removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kxsim/driver_loader.h"
#include "kxsim/usb_bus.h"
#include "kxsim/system.h"

namespace kxdev {

// What the bus reports of a device before any driver talks to it.
struct DeviceIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0x0100;  // bcdDevice
  std::string instanceId;      // e.g. "6&1a2b3c4d&0&1"
  // The hardware-id property as raw bytes. Made from the ids above unless a
  // test sets its own (an empty list, an unterminated string, odd sizes).
  std::optional<std::vector<uint8_t>> hardwareIds;
};

// "USB\VID_xxxx&PID_yyyy&REV_zzzz" and "USB\VID_xxxx&PID_yyyy", as the bus
// reports a USB device, in upper case.
std::vector<std::string> UsbHardwareIds(uint16_t vendorId, uint16_t productId, uint16_t revision);
// A REG_MULTI_SZ of UTF-16 strings with its closing empty string.
std::vector<uint8_t> MultiString(const std::vector<std::string>& strings);
std::vector<uint8_t> MultiString(const std::vector<std::u16string>& strings);
std::string DeviceIdOf(uint16_t vendorId, uint16_t productId);

struct PluggedDevice {
  kxsim::DeviceNode* node = nullptr;
  NTSTATUS addStatus = 0;
  NTSTATUS startStatus = 0;  // STATUS_PENDING while the manager holds starts
  // The driver's device exists (added; not removed after a failed start).
  bool Added() const { return NT_SUCCESS(addStatus) && node != nullptr && node->frameworkDevice != nullptr; }
  bool Started() const { return node != nullptr && node->state == kxsim::DeviceNode::State::Started; }
};

class Bus {
 public:
  Bus(kxsim::System& system, kxsim::LoadedDriver& driver) : system_(system), driver_(driver) {}
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Enumerates the device; the plug-and-play manager adds and starts it.
  // `function` (not owned) is the USB device behind it; without one, every
  // transfer to the device fails as if it had none.
  PluggedDevice Plug(DeviceIdentity identity, kxsim::UsbFunction* function = nullptr);
  // Pulls the device out: it leaves the bus at once (transfers fail), the
  // manager surprise-removes it and removes it once no handle is open; the
  // bus forgets it then. `device.node` is cleared.
  void Unplug(PluggedDevice& device);
  // The same without waiting for the manager: for a device model pulled out
  // in the middle of a transfer.
  void UnplugLater(const PluggedDevice& device);
  void UnplugAll();

 private:
  void Forget(kxsim::DeviceNode& node);

  kxsim::System& system_;
  kxsim::LoadedDriver& driver_;
  std::mutex mutex_;
  std::vector<kxsim::DeviceNode*> plugged_;  // present on the bus or still being removed
  std::vector<std::pair<kxsim::DeviceNode*, std::unique_ptr<kxsim::UsbPort>>> ports_;
  int nextPort_ = 1;
};

}  // namespace kxdev
