// kxctl modes: wheels in HID mode plugged under the mode selector driver.
#pragma once

#include <string>
#include <vector>

namespace kxctl {

// "11,18" into product types; false for a type the mode selector does not serve.
bool ParseHidList(const std::string& text, std::vector<unsigned>* productTypes);

// Plugs one HID-mode wheel per product type and prints, per wheel, every
// request the driver sent and what the wheel answered, and the device code
// the wheel runs with afterwards.
int RunModes(const std::vector<unsigned>& productTypes, bool json);

}  // namespace kxctl
