// Scrolling strip charts of the input history views: 32 chart slots, fed with
// samples every tick, rastered into pixels and composed into the picture of
// the character grid. Texts inside a chart are left to the renderer, which
// has the fonts: the raster comes with a list of them.
#pragma once

#include <cstdint>
#include <vector>

#include "app/char_grid.h"

namespace kxapp {

inline constexpr int kChartSlotCount = 32;
inline constexpr int kChartTitleUnits = 100;

enum ChartKind : int { kChartFree = 0, kChartValues = 1, kChartBits = 3 };

struct ChartSlot {
  int Kind = kChartFree;
  int Column = 0, Row = 0, Width = 0, Height = 0;  // cells
  uint32_t Colour = 0;
  wchar_t Title[kChartTitleUnits + 1] = {};
  int SamplesPerColumn = 1;
  int PlacedInColumn = 0;
  int PixelColumns = 0;           // one entry per pixel column
  std::vector<int32_t> Values;    // value charts
  std::vector<uint64_t> BitSets;  // bit charts
  int WritePosition = 0;
  uint32_t UpdateCount = 0;
  int32_t Reference = 0, Minimum = 0, Maximum = 0, LastSample = 0;
  int BitCount = 0;
  std::vector<uint32_t> Picture;  // PixelColumns x Height * cell height, 0x00RRGGBB
  int PictureHeight = 0;
};

struct ChartSet {
  ChartSlot Slots[kChartSlotCount];
  // Grid cells in which charts may appear.
  int ViewportLeft = 0, ViewportTop = 0, ViewportRight = -1, ViewportBottom = -1;
  int CellWidth = 1, CellHeight = 1;  // pixels
};

// Where a chart stands this tick and how it looks.
struct ChartPlacement {
  int Column, Row, Width, Height;  // cells
  uint32_t Colour;
  const wchar_t* Title;
  int SamplesPerColumn;
};

// Frees every slot (entries and picture).
void ClearCharts(ChartSet& charts);
void SetChartViewport(ChartSet& charts, int left, int top, int right, int bottom);

// A slot past the last one is neither made nor fed.
void FeedValueChart(ChartSet& charts, int slot, const ChartPlacement& placement, int32_t reference, int32_t lower,
                    int32_t upper, const int32_t* samples, int count);
void FeedBitChart(ChartSet& charts, int slot, const ChartPlacement& placement, int bits, const uint64_t* sets,
                  int count);

// A picture in memory, 0x00RRGGBB per pixel (a 32-bit top-down DIB).
struct PixelImage {
  uint32_t* Pixels;
  int Width, Height;
  int Stride;  // pixels from one row to the next
};

enum ChartTextAnchor : int { kAnchorTopLeft, kAnchorTopRight, kAnchorBottomRight, kAnchorBottomCentre };

struct ChartText {
  int ClipLeft, ClipTop, ClipRight, ClipBottom;  // picture pixels, right and bottom excluded
  int X, Y;                                      // picture pixels of the anchor
  int Anchor;
  wchar_t Text[kChartTitleUnits + 1];
};

// Rasters every chart that meets the viewport, copies its cells inside the
// viewport into `picture`, marks them as chart cells in the grid, and lists
// the texts to draw over them (white, the chart font).
void RenderCharts(ChartSet& charts, CharGrid& grid, PixelImage& picture, std::vector<ChartText>& texts);

// The pixel at (x, y) of a slot's last raster (tests).
uint32_t ChartPixel(const ChartSlot& slot, int x, int y);

}  // namespace kxapp
