// The capability records of a simulated unit, built the way hardware
// preparation builds them: from the unit's device descriptor, its instance
// string and bulk pipes of 64 bytes.
#pragma once

#include "core/capabilities.h"
#include "kxdev/bus.h"

namespace kxctl {

inline constexpr ULONG kSimulatedPipeSize = 64;

// The device descriptor a simulated unit of the product type reports.
USB_DEVICE_DESCRIPTOR SimulatedDescriptor(ULONG productType);

// Builds the records of a plugged (added) device and frees them when it goes,
// which must be before the host that holds the device.
class DeviceCaps {
 public:
  explicit DeviceCaps(const kxdev::PluggedDevice& device);
  ~DeviceCaps() { qb70utils_FreeDeviceCaps(&caps); }
  DeviceCaps(const DeviceCaps&) = delete;
  DeviceCaps& operator=(const DeviceCaps&) = delete;

  NTSTATUS status;
  BASIC_CAPS caps{};
};

// One line for people: the product's protocol group, its flash and memory
// spaces, packet size and display module.
std::string CapsSummary(const BASIC_CAPS& caps);

}  // namespace kxctl
