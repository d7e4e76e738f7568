// A simulated machine with kxwbulk loaded: the system, the driver and the
// bus to plug simulated wheels into. Tests, tools and benchmarks start here.
#pragma once

#include <memory>

#include "core/device_context.h"
#include "kxdev/bus.h"
#include "kxsim/driver_loader.h"
#include "kxsim/system.h"

namespace kxwbulk {

// The identity a unit of the product type reports on the bus.
kxdev::DeviceIdentity IdentityOfProduct(ULONG productType);

class Host {
 public:
  // Loads the driver (its entry status is in driver->entryStatus).
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  kxsim::System system;
  std::unique_ptr<kxsim::LoadedDriver> driver;
  std::unique_ptr<kxdev::Bus> bus;

  kxdev::PluggedDevice PlugProduct(ULONG productType) { return bus->Plug(IdentityOfProduct(productType)); }
  // The driver's context of a device that was added.
  static PFDO_DATA Context(const kxdev::PluggedDevice& device);
  // Registry path of the driver's settings.
  static std::string ParametersKeyPath();
};

}  // namespace kxwbulk
