// Texts of the installer result codes, as UTF-16 constants with static
// storage (the exported lookup hands them out by address).
#pragma once

#include <cstdint>

// Codes above 10 give the text of code 1 ("Fail").
const char16_t* InstallerResultText(std::uint32_t code);
