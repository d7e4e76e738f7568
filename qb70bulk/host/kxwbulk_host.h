// A simulated machine with kxwbulk loaded: the system, the driver and the
// bus to plug simulated wheels into. Tests, tools and benchmarks start here.
#pragma once

#include <memory>

#include "core/device_context.h"
#include "kxdev/bus.h"
#include "kxdev/usb_wheel.h"
#include "kxsim/driver_loader.h"
#include "kxsim/system.h"

namespace kxwbulk {

// The identity a unit of the product type reports on the bus.
kxdev::DeviceIdentity IdentityOfProduct(ULONG productType);
// The USB shape of a unit of the product type (ids, pipes, interfaces).
kxdev::UsbWheelShape ShapeOfProduct(ULONG productType);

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
  std::vector<std::pair<kxsim::DeviceNode*, std::unique_ptr<kxdev::UsbWheel>>> wheels;

  // Plugs a simulated wheel of the product type: the plug-and-play manager
  // adds it and starts it; returns once the system is quiet again. Its USB
  // device is kept by the host until the host goes (after unplugging it).
  kxdev::PluggedDevice PlugProduct(ULONG productType);
  // The USB device behind a plugged device, or null.
  kxdev::UsbWheel* Wheel(const kxdev::PluggedDevice& device);
  // The driver's context of a device that was added.
  static PFDO_DATA Context(const kxdev::PluggedDevice& device);
  // Registry path of the driver's settings.
  static std::string ParametersKeyPath();
};

}  // namespace kxwbulk
