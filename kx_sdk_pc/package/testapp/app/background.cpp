/*
 * Gives the gradient's grey as seven eighths of a sine wave down the picture: 32 at the top row,
 * peaking at 48 and dipping to 16; a non-positive height gives a flat 32.
 */
#include "app/background.h"

#include <cmath>

namespace kxapp {

uint8_t BackgroundGrey(int y, int height) {
  if (height <= 0) return 32;
  const double pi = 3.141592653589793;
  return static_cast<uint8_t>(std::trunc(std::sin(y * 7 * pi / 4 / height) * 16 + 32));
}

}  // namespace kxapp
