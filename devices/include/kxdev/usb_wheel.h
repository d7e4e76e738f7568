// A wheel as a USB device: its descriptors, strings and endpoints, written
// from the device's side. Firmware models build on it by overriding the
// vendor-request and bulk-OUT handlers; tests can also hook both directly.
// Fault switches make the next control transfers or bulk writes stall,
// answer short, answer late or never answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kxsim/usb_bus.h"

namespace kxdev {

inline constexpr uint8_t kBulkOutEndpoint = 0x01;
inline constexpr uint8_t kBulkInEndpoint = 0x81;

struct UsbWheelShape {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t revision = 0x0100;
  uint16_t inMaxPacket = 64;
  uint16_t outMaxPacket = 64;
  bool bulkIn = true;
  bool bulkOut = true;
  bool highSpeed = false;     // answers the device-qualifier descriptor
  bool dfuInterface = false;  // a second interface of class 0xFE, subclass 1, with its functional descriptor
  std::u16string manufacturer = u"Korvex";
  std::u16string product = u"Racing Wheel";
  std::u16string serial = u"KX0000000001";
};

// One fault applied to the next transfer of its kind.
struct TransferFault {
  enum class Kind { Stall, Short, Late, Never } kind;
  size_t shortLength = 0;  // Short: bytes the device answers with
  kxsim::Ticks delay = 0;  // Late: how much later
};

// The reply a fault makes of the one the unit would have given.
kxsim::UsbReply ApplyTransferFault(const TransferFault& fault, kxsim::UsbReply reply);

class UsbWheel : public kxsim::UsbFunction {
 public:
  explicit UsbWheel(UsbWheelShape shape);

  std::vector<uint8_t> DeviceDescriptor();
  std::vector<uint8_t> ConfigurationDescriptor();
  // String descriptor `index`; empty when the device has none.
  std::vector<uint8_t> StringDescriptor(uint8_t index);

  // kxsim::UsbFunction: standard requests are answered here, the rest goes
  // to the firmware's Request; every reply passes the fault switches.
  kxsim::UsbReply Control(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) override;
  kxsim::UsbReply BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
  void Attached(kxsim::UsbPort& port) override { port_ = &port; }

  const UsbWheelShape& Shape() const { return shape_; }
  kxsim::UsbPort& Port() { return *port_; }

  // The device sends a packet on its bulk IN endpoint (now, or later).
  void Send(std::vector<uint8_t> packet);
  void SendAfter(kxsim::Ticks delay, std::vector<uint8_t> packet);
  void SendAllAfter(kxsim::Ticks delay, std::vector<std::vector<uint8_t>> packets);

  // Fault switches: each applies to the next control transfer or bulk
  // write, in order.
  void FailNextControl(TransferFault fault);
  void FailNextBulkOut(TransferFault fault);

  // Test hooks, tried before the firmware's own handlers.
  std::function<std::optional<kxsim::UsbReply>(const kxsim::SetupPacket&, std::span<const uint8_t>)> onControl;
  std::function<std::optional<kxsim::UsbReply>(std::span<const uint8_t>)> onBulkOut;

 protected:
  // The firmware's vendor and class requests; the base stalls them all.
  virtual kxsim::UsbReply Request(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut);
  // The firmware's bulk OUT handling; the base takes every byte.
  virtual kxsim::UsbReply BulkData(std::span<const uint8_t> data);

 private:
  kxsim::UsbReply ApplyFault(std::deque<TransferFault>& faults, kxsim::UsbReply reply);

  UsbWheelShape shape_;
  kxsim::UsbPort* port_ = nullptr;
  std::mutex mutex_;
  std::deque<TransferFault> controlFaults_;
  std::deque<TransferFault> bulkOutFaults_;
};

}  // namespace kxdev
