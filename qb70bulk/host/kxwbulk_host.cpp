#include "kxwbulk_host.h"

#include <vector>

#include "core/driver.h"
#include "core/event_log.h"
#include "core/product_identity.h"

namespace kxwbulk {

namespace {
const kxsim::MessageTableEntry* MessageTable() {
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

Host::Host() {
  driver = kxsim::LoadDriver(system, "kxwbulk", DriverEntry, MessageTable());
  bus = std::make_unique<kxdev::Bus>(system, *driver);
}

Host::~Host() {
  bus.reset();
  kxsim::UnloadDriver(*driver);
}

PFDO_DATA Host::Context(const kxdev::PluggedDevice& device) {
  if (device.node == nullptr || device.node->frameworkDevice == nullptr) return nullptr;
  return FdoGetData(device.node->frameworkDevice);
}

std::string Host::ParametersKeyPath() { return kxsim::ServiceKeyPath("kxwbulk") + "\\Parameters"; }

}  // namespace kxwbulk
