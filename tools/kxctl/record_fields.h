// The capability records as the driver's codes return them (0x222000 and
// 0x2220A4), told field by field for people or as JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace kxctl {

void PrintBasicCaps(std::span<const uint8_t> record);
nlohmann::json BasicCapsJson(std::span<const uint8_t> record);
void PrintDeviceLayout(std::span<const uint8_t> record);
nlohmann::json DeviceLayoutJson(std::span<const uint8_t> record);
// A NUL-ended UTF-16 text (ASCII shown, other characters as '?').
std::string Utf16Field(std::span<const uint8_t> bytes);

}  // namespace kxctl
