/*
 * Builds a one-line summary of a capability record. It first names a protocol group, chosen in
 * priority order: display product, vendor protocol, bootloader protocol, then none. It then adds
 * the writable flash range, the EEPROM, Space3 when present, MaxPacket, further MCUs when their
 * count is nonzero, and a display-module tag.
 */
#include "device_caps.h"

#include <cstdio>

namespace kxctl {

std::string CapsSummary(const BASIC_CAPS& caps) {
  char text[256];
  std::string summary = caps.HasDisplayModule             ? "display product"
                        : caps.VortanProtocol             ? "vendor protocol"
                        : caps.BootloaderCommandsSupported ? "bootloader protocol"
                                                           : "no update protocol";
  std::snprintf(text, sizeof text, ", flash writable 0x%X-0x%X", caps.FlashWriteLow, caps.FlashHigh);
  summary += text;
  // A present EEPROM whose size is 0 is shown without bounds.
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
