// A host with one wheel that a test shapes before it is plugged: the wheel
// can have another USB shape or other values than its product's, answer
// some standard requests its own way, and carry faults. The device is added
// first and started when the test asks, as the plug-and-play manager would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/kxwbulk_host.h"
#include "kxdev/bootloader_wheel.h"
#include "kxdev/product_maps.h"
#include "kxdev/vendor_wheel.h"
#include "kxdev/wheel_factory.h"
#include "kxdev/wheel_values.h"

namespace kxtest {

// A unit of the product type with its firmware model, its USB shape and
// values changed as given.
inline std::unique_ptr<kxdev::UsbWheel> MakeShapedWheel(ULONG type,
                                                        const std::function<void(kxdev::UsbWheelShape&)>& shape = {},
                                                        const std::function<void(kxdev::WheelValues&)>& values = {}) {
  kxdev::UsbWheelShape s = kxdev::ShapeOfProduct(type);
  if (shape) shape(s);
  kxdev::WheelValues v = kxdev::ValuesOfProduct(type);
  if (values) values(v);
  if (const auto map = kxdev::BootloaderMapOfProduct(type)) return std::make_unique<kxdev::BootloaderWheel>(s, *map, v);
  if (const auto map = kxdev::VendorMapOfProduct(type))
    return std::make_unique<kxdev::VendorWheel>(s, *map, v, kxdev::SimulatedEepromOfProduct(type));
  return std::make_unique<kxdev::UsbWheel>(s);
}

// A wheel whose standard requests `answer` may answer first (other
// descriptors than its model's); everything else is the wheel's.
class ReshapedWheel : public kxsim::UsbFunction {
 public:
  using Answer = std::function<std::optional<kxsim::UsbReply>(const kxsim::SetupPacket&, kxdev::UsbWheel&)>;
  ReshapedWheel(std::unique_ptr<kxdev::UsbWheel> wheel, Answer answer)
      : wheel_(std::move(wheel)), answer_(std::move(answer)) {}
  kxsim::UsbReply Control(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) override {
    if (answer_)
      if (std::optional<kxsim::UsbReply> reply = answer_(setup, *wheel_)) return *reply;
    return wheel_->Control(setup, dataOut);
  }
  kxsim::UsbReply BulkOut(uint8_t endpoint, std::span<const uint8_t> data) override {
    return wheel_->BulkOut(endpoint, data);
  }
  void PortReset(bool cycle) override { wheel_->PortReset(cycle); }
  void Attached(kxsim::UsbPort& port) override { wheel_->Attached(port); }
  kxdev::UsbWheel& Wheel() { return *wheel_; }

 private:
  std::unique_ptr<kxdev::UsbWheel> wheel_;
  Answer answer_;
};

// Whether `setup` reads the standard descriptor of `type`.
inline bool ReadsDescriptor(const kxsim::SetupPacket& setup, uint8_t type) {
  return setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == type;
}

// A device descriptor answer: the wheel's own with `change` applied.
inline kxsim::UsbReply DeviceDescriptorWith(kxdev::UsbWheel& wheel,
                                            const std::function<void(std::vector<uint8_t>&)>& change) {
  std::vector<uint8_t> d = wheel.DeviceDescriptor();
  change(d);
  return kxsim::UsbReply::Answer(std::move(d));
}

struct StartRig {
  std::unique_ptr<kxsim::UsbFunction> function;  // outlives the host, which unplugs it
  kxdev::UsbWheel* wheel = nullptr;
  kxwbulk::Host host;
  kxdev::PluggedDevice device;
  size_t blocksBeforePlug = 0;

  explicit StartRig(std::unique_ptr<kxdev::UsbWheel> unit) : wheel(unit.get()) { function = std::move(unit); }
  StartRig(std::unique_ptr<kxdev::UsbWheel> unit, ReshapedWheel::Answer answer) {
    auto reshaped = std::make_unique<ReshapedWheel>(std::move(unit), std::move(answer));
    wheel = &reshaped->Wheel();
    function = std::move(reshaped);
  }

  // Enumerates the unit as product `identityType` (its hardware ids): added,
  // not yet started.
  void Add(ULONG identityType) {
    blocksBeforePlug = host.system.pool.OutstandingBlocks();
    host.system.pnp.HoldStarts(true);
    device = host.bus->Plug(kxwbulk::IdentityOfProduct(identityType), function.get());
    ASSERT_TRUE(device.Added());
  }
  NTSTATUS Start() {
    const NTSTATUS status = host.system.pnp.StartDevice(*device.node);
    host.system.scheduler.Settle();
    return status;
  }
  PFDO_DATA Context() { return kxwbulk::Host::Context(device); }
  WDFDEVICE Wdf() { return static_cast<WDFDEVICE>(device.node->frameworkDevice); }

  std::vector<kxsim::EventLogEntry> Events() { return host.system.eventLog.Entries(); }
  std::string Pdo() { return device.node->pdoName; }

  // The vendor requests the device received, in order.
  std::vector<uint8_t> VendorRequests() {
    std::vector<uint8_t> requests;
    for (const auto& x : wheel->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.Kind() == 2) requests.push_back(x.setup.bRequest);
    return requests;
  }
  // The bootloader commands the device received (second byte of each packet).
  std::vector<uint8_t> BulkCommands() {
    std::vector<uint8_t> commands;
    for (const auto& x : wheel->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::BulkOut && x.data.size() > 1 && x.data[0] == 0xFF)
        commands.push_back(x.data[1]);
    return commands;
  }

  // Whatever the start made is gone again (after a failed start the stack
  // was removed).
  void ExpectNothingLeft() {
    kxsim::System& s = host.system;
    EXPECT_EQ(s.pool.OutstandingBlocks(), blocksBeforePlug) << s.pool.DescribeOutstanding();
    EXPECT_EQ(s.frameworkObjects.load(), 1);  // the driver object alone
    EXPECT_EQ(s.registry.OpenHandleCount(), 0u);
    EXPECT_EQ(s.callbacks.OutstandingReferences(), 0);
    EXPECT_EQ(wheel->Port().busInterfaceReferences.load(), 0);
  }
};

}  // namespace kxtest
