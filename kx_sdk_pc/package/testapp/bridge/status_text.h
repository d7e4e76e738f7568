// Texts of the SDK status codes, as the test application shows them.
#pragma once

#include <cstdint>

namespace kx {

// The text of a status code, or null for a code that is not the SDK's.
const char* StatusText(int32_t status);

}  // namespace kx
