// The test application's colours, RGB as 0x00RRGGBB.
#pragma once

#include <cstdint>

namespace kxapp {

// Packs three 0..255 channels as 0x00RRGGBB; for example Rgb(254, 169, 6) gives 0x00FEA906.
// Nothing masks a channel, so a value above 255 would spill into the channel to its left.
inline constexpr uint32_t Rgb(uint32_t red, uint32_t green, uint32_t blue) { return red << 16 | green << 8 | blue; }

inline constexpr uint32_t kWhite = Rgb(255, 255, 255);
inline constexpr uint32_t kLightGrey = Rgb(192, 192, 192);
inline constexpr uint32_t kGrey = Rgb(128, 128, 128);
// Sits between kGrey (128) and kDarkGrey (80) for a third level of grey.
inline constexpr uint32_t kMidGrey = Rgb(104, 104, 104);
inline constexpr uint32_t kDarkGrey = Rgb(80, 80, 80);
inline constexpr uint32_t kGreen = Rgb(0, 160, 0);
inline constexpr uint32_t kBrightGreen = Rgb(48, 255, 48);
inline constexpr uint32_t kYellow = Rgb(224, 224, 0);
inline constexpr uint32_t kCyan = Rgb(0, 224, 224);
inline constexpr uint32_t kRed = Rgb(255, 64, 64);
inline constexpr uint32_t kPureRed = Rgb(255, 0, 0);
inline constexpr uint32_t kOrange = Rgb(254, 169, 6);
inline constexpr uint32_t kLightBlue = Rgb(64, 172, 255);
inline constexpr uint32_t kSkyBlue = Rgb(112, 220, 255);
// The frame uses this for the F-key label of a tab that is available but not the current page.
inline constexpr uint32_t kOlive = Rgb(144, 144, 0);

// Strip charts: their background and the button charts' colour.
inline constexpr uint32_t kChartBackground = Rgb(24, 24, 24);
inline constexpr uint32_t kChartButtons = Rgb(144, 64, 240);

}  // namespace kxapp
