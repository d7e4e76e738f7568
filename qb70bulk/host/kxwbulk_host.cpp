/*
 * Runs the driver inside a simulated system: loads it with its message table, plugs simulated
 * wheels of a product type onto a simulated bus and keeps each wheel owned beside its device node.
 * Teardown closes any open handles, then drops the bus, then unloads the driver.
 */
#include "kxwbulk_host.h"

#include <vector>

#include "core/driver.h"
#include "core/event_log.h"
#include "core/product_identity.h"
#include "kxdev/wheel_factory.h"
#include "kxsim/framework_host.h"

namespace kxwbulk {

namespace {
const kxsim::MessageTableEntry* MessageTable() {
  // Built once and kept static, so the pointer handed to the loader stays valid; the entry whose
  // Text is nullptr is pushed before the loop breaks, so the table keeps its end marker.
  static const std::vector<kxsim::MessageTableEntry> table = [] {
    std::vector<kxsim::MessageTableEntry> entries;
    for (const QB70_MESSAGE* m = QB70_MESSAGE_TABLE;; ++m) {
      entries.push_back({static_cast<uint32_t>(m->Id), m->Text});
      if (m->Text == nullptr) break;
    }
    return entries;
  }();
  return table.data();
}
}  // namespace

kxdev::DeviceIdentity IdentityOfProduct(ULONG productType) {
  kxdev::DeviceIdentity identity;
  identity.vendorId = QB70_FAMILY_VENDOR_ID;
  identity.productId = Qb70ProductIdOfType(productType);
  return identity;
}

kxdev::UsbWheelShape ShapeOfProduct(ULONG productType) { return kxdev::ShapeOfProduct(productType); }

kxdev::PluggedDevice Host::PlugProduct(ULONG productType) {
  std::unique_ptr<kxdev::UsbWheel> wheel = kxdev::MakeWheel(productType);
  kxdev::UsbWheel* raw = wheel.get();
  // The bus gets only the raw pointer; the wheel stays owned by wheels, which keeps it alive as
  // long as the host.
  kxdev::PluggedDevice device = bus->Plug(IdentityOfProduct(productType), raw);
  wheels.emplace_back(device.node, std::move(wheel));
  system.scheduler.Settle();  // the last answers of the start handed on
  return device;
}

kxdev::UsbWheel* Host::Wheel(const kxdev::PluggedDevice& device) {
  // Null when the device was not plugged through this host.
  for (auto& [node, wheel] : wheels)
    if (node == device.node) return wheel.get();
  return nullptr;
}

Host::Host() {
  driver = kxsim::LoadDriver(system, "kxwbulk", DriverEntry, MessageTable());
  bus = std::make_unique<kxdev::Bus>(system, *driver);
}

Host::~Host() {
  // Handles a test left open close as a process's handles do when it ends;
  // then every wheel is pulled out.
  for (kxsim::DeviceNode* node : system.DeviceNodes()) kxsim::fx::CloseOpenHandles(*node);
  bus.reset();
  // The driver is unloaded only after the bus is gone, so no device of it remains.
  kxsim::UnloadDriver(*driver);
}

PFDO_DATA Host::Context(const kxdev::PluggedDevice& device) {
  // A device with no node or no framework device gives null rather than a context.
  if (device.node == nullptr || device.node->frameworkDevice == nullptr) return nullptr;
  return FdoGetData(device.node->frameworkDevice);
}

std::string Host::ParametersKeyPath() { return kxsim::ServiceKeyPath("kxwbulk") + "\\Parameters"; }

}  // namespace kxwbulk
