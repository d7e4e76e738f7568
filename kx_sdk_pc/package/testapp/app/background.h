// The grey gradient behind the character grid.
#pragma once

#include <cstdint>

namespace kxapp {

// Grey level of pixel row y of a picture `height` rows high.
uint8_t BackgroundGrey(int y, int height);

}  // namespace kxapp
