// A simulated machine with kxRedevIra loaded from its image and installed
// for the HID-mode hardware ids of the wheels, and a bus to plug HID-mode
// wheels into. Tests and tools start here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kxdev/bus.h"
#include "kxdev/hid_mode_wheel.h"
#include "kxsim/driver_loader.h"
#include "kxsim/system.h"

namespace kxredevira {

// The product types the mode selector serves.
inline constexpr ULONG kServedProductTypes[] = {10, 11, 12, 14, 18, 20};

// The hardware ids the driver package installs the driver for, as its INF
// lists them: the HID-mode id of each served product (with its revision
// where two products share the id).
std::vector<std::string> InstalledHardwareIds();

// The driver's entry point in its image (the image is loaded once per process).
kxsim::DriverEntryRoutine ImageEntry();
// The driver's message table, as its image carries it.
const kxsim::MessageTableEntry* MessageTable();

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  kxsim::System system;
  std::unique_ptr<kxsim::LoadedDriver> driver;
  std::unique_ptr<kxdev::Bus> bus;

  // Plugs a HID-mode wheel of the product type (or of the shape given); the
  // plug-and-play manager adds and starts it. Returns when the start has
  // been handled; the mode command's work item may still be running.
  kxdev::PluggedDevice PlugProduct(ULONG productType);
  kxdev::PluggedDevice Plug(kxdev::HidWheelShape shape,
                            std::optional<std::vector<uint8_t>> hardwareIds = std::nullopt);
  // Waits (in virtual time) until every queued work item has finished.
  void Drain();

  kxdev::HidModeWheel* Wheel(const kxdev::PluggedDevice& device);
  // Every byte the wheel and the host exchanged, in order.
  std::vector<kxsim::UsbExchange> Transcript(const kxdev::PluggedDevice& device);

  static std::string ServiceKeyPath();
  static std::string ParametersKeyPath();

 private:
  std::vector<std::pair<kxsim::DeviceNode*, std::unique_ptr<kxdev::HidModeWheel>>> wheels_;
};

}  // namespace kxredevira
