/*
 * Builds a simulated machine for testing kxRedevIra. The driver image is opened once per process,
 * and its DriverEntry is handed to the simulator's loader together with the message table. The
 * driver is then installed for the HID-mode hardware ids. Host owns the system, the loaded driver
 * and a bus. Plug describes a wheel to the bus and keeps the wheel object paired with its device
 * node, so Wheel and Transcript can find it later. The destructor drops the bus before unloading
 * the driver.
 */
#include "redevira_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "kxfamily/identity.h"

namespace kxredevira {

namespace {

const kxsim::MessageTableEntry kMessages[] = {
#include "redevira_messages.inc"
    {0, nullptr},
};

// Example: product id 0x1A2B with revision "&REV_0700" gives USB\VID_<vendor>&PID_1A2B&REV_0700.
// The ids are four upper-case hex digits, and the result is cut to fit 48 characters.
std::string HardwareId(uint16_t productId, const char* revision) {
  char text[48];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X%s", KX_FAMILY_VENDOR_ID, productId, revision);
  return text;
}

}  // namespace

std::vector<std::string> InstalledHardwareIds() {
  // The product at index 2 appears twice, once for each revision.
  return {
      HardwareId(KX_HID_PRODUCT_IDS[0], ""),
      HardwareId(KX_HID_PRODUCT_IDS[1], ""),
      HardwareId(KX_HID_PRODUCT_IDS[2], "&REV_0700"),
      HardwareId(KX_HID_PRODUCT_IDS[2], "&REV_0251"),
      HardwareId(KX_HID_PRODUCT_IDS[3], ""),
      HardwareId(KX_HID_PRODUCT_IDS[4], ""),
  };
}

kxsim::DriverEntryRoutine ImageEntry() {
  // The function-local static runs the lambda only once. A missing image or a missing DriverEntry
  // symbol prints the loader's error and aborts the process.
  static const kxsim::DriverEntryRoutine entry = [] {
    void* image = dlopen(KX_REDEVIRA_IMAGE, RTLD_NOW | RTLD_LOCAL);
    void* symbol = image != nullptr ? dlsym(image, "DriverEntry") : nullptr;
    if (symbol == nullptr) {
      std::fprintf(stderr, "kxredevira: the driver image cannot be loaded: %s\n", dlerror());
      std::abort();
    }
    return reinterpret_cast<kxsim::DriverEntryRoutine>(symbol);
  }();
  return entry;
}

const kxsim::MessageTableEntry* MessageTable() { return kMessages; }

Host::Host() {
  driver = kxsim::LoadDriver(system, "kxRedevIra", ImageEntry(), MessageTable());
  std::vector<std::u16string> ids;
  for (const std::string& id : InstalledHardwareIds()) ids.push_back(kxsim::Utf16(id));
  system.pnp.InstallDriver(*driver, std::move(ids));
  // A device whose ids no installed driver names still meets this driver,
  // so that tests can show it what the bus never reports.
  bus = std::make_unique<kxdev::Bus>(system, *driver);
}

Host::~Host() {
  // The bus is destroyed first, while the driver it was built on is still loaded.
  bus.reset();
  kxsim::UnloadDriver(*driver);
}

kxdev::PluggedDevice Host::PlugProduct(ULONG productType) { return Plug(kxdev::HidShapeOfProduct(productType)); }

kxdev::PluggedDevice Host::Plug(kxdev::HidWheelShape shape, std::optional<std::vector<uint8_t>> hardwareIds) {
  kxdev::DeviceIdentity identity;
  identity.vendorId = shape.vendorId;
  identity.productId = shape.productId;
  identity.revision = shape.revision;
  identity.hardwareIds = std::move(hardwareIds);
  auto wheel = std::make_unique<kxdev::HidModeWheel>(std::move(shape));
  kxdev::HidModeWheel* raw = wheel.get();
  kxdev::PluggedDevice device = bus->Plug(std::move(identity), raw);
  // Host keeps ownership of the wheel and the bus gets only the raw pointer. The wheel therefore
  // lives until Host is destroyed.
  wheels_.emplace_back(device.node, std::move(wheel));
  return device;
}

void Host::Drain() { system.workQueue.Drain(); }

kxdev::HidModeWheel* Host::Wheel(const kxdev::PluggedDevice& device) {
  // Linear search by device node. Returns nullptr for a device not plugged through this Host.
  for (auto& [node, wheel] : wheels_)
    if (node == device.node) return wheel.get();
  return nullptr;
}

std::vector<kxsim::UsbExchange> Host::Transcript(const kxdev::PluggedDevice& device) {
  kxdev::HidModeWheel* wheel = Wheel(device);
  // An unknown device, or a wheel with no port, yields an empty transcript.
  return wheel != nullptr && wheel->Port() != nullptr ? wheel->Port()->Transcript() : std::vector<kxsim::UsbExchange>{};
}

std::string Host::ServiceKeyPath() { return kxsim::ServiceKeyPath("kxRedevIra"); }

std::string Host::ParametersKeyPath() { return ServiceKeyPath() + "\\Parameters"; }

}  // namespace kxredevira
