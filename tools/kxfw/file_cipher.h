// The enciphering side of the firmware file cipher (the driver only
// deciphers). Written from the cipher's description, with the constants the
// format shares with the driver.
#pragma once

#include <cstdint>
#include <vector>

namespace kxfw {

// Turns a plain file (header with cipher parameters A and B already set) into
// an enciphered one: signature "FZFG", payload enciphered, and the checksum
// field set so that the file as delivered sums to 0.
void EncipherFile(std::vector<uint8_t>& file);

}  // namespace kxfw
