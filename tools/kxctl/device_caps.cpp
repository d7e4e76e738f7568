#include "device_caps.h"

#include <cstdio>

#include "host/kxwbulk_host.h"

namespace kxctl {

USB_DEVICE_DESCRIPTOR SimulatedDescriptor(ULONG productType) {
  const kxdev::DeviceIdentity identity = kxwbulk::IdentityOfProduct(productType);
  USB_DEVICE_DESCRIPTOR descriptor{};
  descriptor.bLength = sizeof descriptor;
  descriptor.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  descriptor.bcdUSB = 0x0200;
  descriptor.bMaxPacketSize0 = 64;
  descriptor.idVendor = identity.vendorId;
  descriptor.idProduct = identity.productId;
  descriptor.bcdDevice = identity.revision;
  descriptor.bNumConfigurations = 1;
  return descriptor;
}

DeviceCaps::DeviceCaps(const kxdev::PluggedDevice& device) {
  const PFDO_DATA context = kxwbulk::Host::Context(device);
  const USB_DEVICE_DESCRIPTOR descriptor = SimulatedDescriptor(context->ProductType);
  status = qb70utils_GetBasicDeviceCaps(static_cast<WDFDEVICE>(device.node->frameworkDevice), &descriptor,
                                        context->ProductType, context->InstanceString, kSimulatedPipeSize,
                                        kSimulatedPipeSize, &caps);
}

std::string CapsSummary(const BASIC_CAPS& caps) {
  char text[256];
  std::string summary = caps.HasDisplayModule             ? "display product"
                        : caps.VortanProtocol             ? "vendor protocol"
                        : caps.BootloaderCommandsSupported ? "bootloader protocol"
                                                           : "no update protocol";
  std::snprintf(text, sizeof text, ", flash writable 0x%X-0x%X", caps.FlashWriteLow, caps.FlashHigh);
  summary += text;
  if (!caps.EepromPresent)
    summary += ", no EEPROM";
  else if (caps.EepromSize == 0)
    summary += ", EEPROM (no bounds given)";
  else {
    std::snprintf(text, sizeof text, ", EEPROM 0x%X-0x%X (%u bytes)", caps.EepromLow, caps.EepromHigh, caps.EepromSize);
    summary += text;
  }
  if (caps.Space3Present) {
    std::snprintf(text, sizeof text, ", Space3 0x%X-0x%X", caps.Space3Low, caps.Space3High);
    summary += text;
  }
  std::snprintf(text, sizeof text, ", MaxPacket %u", caps.MaxPacket);
  summary += text;
  if (caps.ExtraMcuCount != 0) {
    std::snprintf(text, sizeof text, ", further MCUs: %u", caps.ExtraMcuCount);
    summary += text;
  }
  if (caps.HasDisplayModule) summary += ", display module";
  return summary;
}

}  // namespace kxctl
