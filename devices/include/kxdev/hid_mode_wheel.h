// A wheel while it runs in game-controller (HID) mode, as the mode selector
// meets it: one HID interface with an interrupt endpoint, and three vendor
// requests to that interface on the default pipe:
//   0x47 mode query (IN, 8 bytes): bytes 0-1 the firmware version, byte 7
//        KX_HID_QUERY_EXTENDED_MODE when the unit offers the extended mode,
//        else 1;
//   0x56 status read (IN, 8 bytes): byte 0 flags (bit 0: configured), bytes
//        1-2 the device code in force, bytes 3-7 zero;
//   0x53 set mode (OUT, no data): wValue is the device code; the unit takes
//        the standard code, and the extended one when it offers it, and
//        stalls any other.
// Any other request, or one of these in the wrong direction or to another
// recipient, is stalled. The unit records every vendor request it got and
// what it answered; fault switches make the next request of a code stall,
// answer short, late or never.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kxdev/usb_wheel.h"
#include "kxsim/usb_bus.h"

namespace kxdev {

struct HidWheelShape {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0x0100;
  uint16_t firmwareVersion = 0x0312;
  bool offersExtendedMode = false;
  // The configuration descriptor the unit reports, when a test wants one
  // of its own (declared lengths and counts included as given).
  std::optional<std::vector<uint8_t>> configuration;
};

// The HID-mode shape of a unit of the product type (its HID ids; product
// types 11, 18 and 20 offer the extended mode).
HidWheelShape HidShapeOfProduct(uint32_t productType);

// One vendor request as the unit saw it.
struct HidRequestSeen {
  kxsim::Ticks time = 0;
  kxsim::SetupPacket setup;
  std::string answer;         // "data", "accepted", "stall", "short", "late", "never"
  std::vector<uint8_t> data;  // what it answered (IN)
};

class HidModeWheel : public kxsim::UsbFunction {
 public:
  explicit HidModeWheel(HidWheelShape shape);

  std::vector<uint8_t> DeviceDescriptor() const;
  std::vector<uint8_t> ConfigurationDescriptor() const;

  kxsim::UsbReply Control(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) override;
  kxsim::UsbReply BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  void Attached(kxsim::UsbPort& port) override { port_ = &port; }

  const HidWheelShape& Shape() const { return shape_; }
  kxsim::UsbPort* Port() { return port_; }

  // The next request with code `request` meets `fault` (in order, per code).
  void FailNext(uint8_t request, TransferFault fault);
  // Every descriptor read from now on meets `fault`.
  void FailDescriptorReads(TransferFault fault);

  std::vector<HidRequestSeen> Requests();
  // The device code in force (the standard one at power-on).
  uint16_t DeviceCode();
  // Whether the host has selected the configuration.
  bool Configured();

 private:
  kxsim::UsbReply Vendor(const kxsim::SetupPacket& setup);
  std::optional<TransferFault> TakeFault(uint8_t request);

  HidWheelShape shape_;
  kxsim::UsbPort* port_ = nullptr;
  std::mutex mutex_;
  std::map<uint8_t, std::deque<TransferFault>> faults_;
  std::optional<TransferFault> descriptorFault_;
  std::vector<HidRequestSeen> requests_;
  uint16_t deviceCode_;
  bool configured_ = false;
};

}  // namespace kxdev
