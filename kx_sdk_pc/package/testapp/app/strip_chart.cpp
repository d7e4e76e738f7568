/*
 * Keeps a fixed set of strip charts, each holding a ring with one entry per pixel column, and
 * paints them into the application's picture. FeedValueChart or FeedBitChart adds samples to a
 * slot. If the slot's kind or pixel width has changed, it is rebuilt first. The write position
 * then moves along the ring. Each frame, RenderCharts rasters every live slot into that slot's own
 * pixel buffer. It then copies the cells that fall inside both the viewport and the grid into the
 * shared picture, marks those cells in the grid, and lists the chart's labels, clipped to the same
 * rectangle. ClearCharts frees every slot.
 */
#include "app/strip_chart.h"

#include <cstdarg>
#include <algorithm>
#include <cwchar>

#include "app/app_colours.h"

namespace kxapp {
namespace {

void FreeSlot(ChartSlot& slot) {
  // Swapping with an empty vector releases the storage; clear() would keep it.
  std::vector<int32_t>().swap(slot.Values);
  std::vector<uint64_t>().swap(slot.BitSets);
  std::vector<uint32_t>().swap(slot.Picture);
  slot = ChartSlot{};
}

// A fresh chart of `kind`, one zeroed entry per pixel column.
void MakeChart(ChartSlot& slot, int kind, int pixelColumns, int32_t lower, int32_t upper) {
  FreeSlot(slot);
  slot.Kind = kind;
  slot.PixelColumns = pixelColumns;
  if (kind == kChartValues) {
    slot.Values.assign(static_cast<size_t>(pixelColumns), 0);
  } else {
    slot.BitSets.assign(static_cast<size_t>(pixelColumns), 0);
  }
  slot.Minimum = lower;
  slot.Maximum = upper;
}

void PlaceChart(ChartSlot& slot, const ChartPlacement& placement) {
  slot.Column = placement.Column;
  slot.Row = placement.Row;
  slot.Width = placement.Width;
  slot.Height = placement.Height;
  slot.Colour = placement.Colour;
  // A value of 0 or less is treated as one sample per column.
  slot.SamplesPerColumn = placement.SamplesPerColumn > 0 ? placement.SamplesPerColumn : 1;
  std::swprintf(slot.Title, kChartTitleUnits + 1, L"%ls", placement.Title != nullptr ? placement.Title : L"");
}

// Keeps the column's extreme in the direction the curve is going: after a
// higher column only a lower sample replaces the stored one, after a lower
// column only a higher one.
void PlaceSample(ChartSlot& slot, int32_t sample) {
  const int n = slot.PixelColumns;
  int32_t& entry = slot.Values[slot.WritePosition];
  if (slot.PlacedInColumn == 0) {
    entry = sample;
  } else {
    // The direction is judged against the previous column, which wraps to the ring's end from
    // position 0. Example: previous 10, entry 20, sample 25 gives entry 25; a sample of 15 leaves
    // it at 20.
    const int32_t previous = slot.Values[(slot.WritePosition + n - 1) % n];
    if (previous > entry) {
      if (sample < entry) entry = sample;
    } else if (previous < entry) {
      if (sample > entry) entry = sample;
    } else {
      entry = sample;
    }
  }
  slot.LastSample = sample;
  // After SamplesPerColumn samples, writing moves to the next column, which wraps at n.
  if (++slot.PlacedInColumn >= slot.SamplesPerColumn) {
    slot.PlacedInColumn = 0;
    slot.WritePosition = (slot.WritePosition + 1) % n;
  }
}

void FillColumn(ChartSlot& slot, int x, int fromY, int toY, uint32_t colour) {
  const int height = slot.PictureHeight;
  // The span is ordered and clamped to the picture's rows, so either end may be off the chart.
  const int top = std::max(0, std::min(fromY, toY));
  const int bottom = std::min(height - 1, std::max(fromY, toY));
  for (int y = top; y <= bottom; ++y) slot.Picture[static_cast<size_t>(y) * slot.PixelColumns + x] = colour;
}

// Scales the value's offset into 0..height with 64-bit products. Example: value 50 in 0..100 at
// height 39 gives 19.
int Level(int32_t value, int32_t minimum, int32_t maximum, int height) {
  return static_cast<int>((int64_t{value} - minimum) * height / (int64_t{maximum} - minimum));
}

// Oldest column at the left, newest at the right.
void RasterValues(ChartSlot& slot) {
  // An empty or inverted range draws nothing, which also avoids dividing by zero in Level.
  if (slot.Maximum <= slot.Minimum) return;
  const int n = slot.PixelColumns;
  const int h = slot.PictureHeight - 1;
  // Each column is filled from the reference level to the value's level, with y flipped so that
  // larger values sit higher.
  const int reference = Level(slot.Reference, slot.Minimum, slot.Maximum, h);
  for (int x = 0; x < n; ++x) {
    // WritePosition is the column still being filled, so WritePosition+1 is the oldest and the
    // column at x = n-1 is the current one.
    const int32_t value = slot.Values[(slot.WritePosition + 1 + x) % n];
    FillColumn(slot, x, h - reference, h - Level(value, slot.Minimum, slot.Maximum, h), slot.Colour);
  }
}

// One band per bit, bit 0 at the bottom; the write position is the oldest
// entry, so the newest stands at the right.
void RasterBits(ChartSlot& slot) {
  if (slot.BitCount < 1) return;
  const int n = slot.PixelColumns;
  const int height = slot.PictureHeight;
  for (int x = 0; x < n; ++x) {
    const uint64_t set = slot.BitSets[(slot.WritePosition + x) % n];
    for (int bit = 0; bit < slot.BitCount && bit < 64; ++bit) {
      if ((set >> bit & 1) == 0) continue;
      // Example: height 40 with 4 bits gives bit 0 rows 30..39. The span is 9, so drawing starts
      // at 31, leaving a one-pixel gap between bands.
      const int top = height - (bit + 1) * height / slot.BitCount;
      const int bottom = height - bit * height / slot.BitCount - 1;
      FillColumn(slot, x, bottom - top >= 2 ? top + 1 : top, bottom, slot.Colour);
    }
  }
}

void RasterChart(ChartSlot& slot, int cellHeight) {
  // The picture is rebuilt from the background colour every time it is rastered, at the slot's
  // height in cells times the cell height.
  slot.PictureHeight = slot.Height * cellHeight;
  slot.Picture.assign(static_cast<size_t>(slot.PixelColumns) * static_cast<size_t>(std::max(0, slot.PictureHeight)),
                      kChartBackground);
  if (slot.PictureHeight <= 0) return;
  if (slot.Kind == kChartValues) {
    RasterValues(slot);
  } else {
    RasterBits(slot);
  }
}

void AddText(std::vector<ChartText>& texts, const ChartText& clip, int x, int y, int anchor, const wchar_t* format,
             ...) {
  ChartText text = clip;
  text.X = x;
  text.Y = y;
  text.Anchor = anchor;
  va_list arguments;
  va_start(arguments, format);
  text.Text[0] = 0;
  std::vswprintf(text.Text, kChartTitleUnits + 1, format, arguments);
  va_end(arguments);
  texts.push_back(text);
}

void ListTexts(const ChartSlot& slot, int originX, int originY, const ChartText& clip,
               std::vector<ChartText>& texts) {
  // Labels are placed 2 pixels inside the chart. Value charts show the last sample a quarter of
  // the way across, the maximum at the top right and the minimum at the bottom right; bit charts
  // show the bit count instead.
  const int right = originX + slot.PixelColumns - 2;
  const int bottom = originY + slot.PictureHeight - 2;
  AddText(texts, clip, originX + 2, originY + 2, kAnchorTopLeft, L"%ls", slot.Title);
  if (slot.Kind == kChartBits) {
    AddText(texts, clip, right, originY + 2, kAnchorTopRight, L"%d", slot.BitCount);
    return;
  }
  AddText(texts, clip, originX + slot.PixelColumns / 4, bottom, kAnchorBottomCentre, L"%d", slot.LastSample);
  AddText(texts, clip, right, originY + 2, kAnchorTopRight, L"%d", slot.Maximum);
  AddText(texts, clip, right, bottom, kAnchorBottomRight, L"%d", slot.Minimum);
}

// Copies one cell from the chart's own buffer into the shared picture, skipping any pixel that
// falls outside the picture.
void CopyCell(const ChartSlot& slot, int cellX, int cellY, int cellWidth, int cellHeight, PixelImage& picture,
              int pictureX, int pictureY) {
  for (int y = 0; y < cellHeight; ++y) {
    const int py = pictureY + y;
    if (py < 0 || py >= picture.Height) continue;
    for (int x = 0; x < cellWidth; ++x) {
      const int px = pictureX + x;
      if (px < 0 || px >= picture.Width) continue;
      picture.Pixels[static_cast<size_t>(py) * picture.Stride + px] =
          slot.Picture[static_cast<size_t>(cellY * cellHeight + y) * slot.PixelColumns + cellX * cellWidth + x];
    }
  }
}

}  // namespace

void ClearCharts(ChartSet& charts) {
  for (ChartSlot& slot : charts.Slots) FreeSlot(slot);
}

void SetChartViewport(ChartSet& charts, int left, int top, int right, int bottom) {
  charts.ViewportLeft = left;
  charts.ViewportTop = top;
  charts.ViewportRight = right;
  charts.ViewportBottom = bottom;
}

void FeedValueChart(ChartSet& charts, int slotIndex, const ChartPlacement& placement, int32_t reference,
                    int32_t lower, int32_t upper, const int32_t* samples, int count) {
  // The pixel width is fixed by the cell width when the chart is fed. A change of width or kind
  // remakes the chart and drops its history.
  const int pixels = placement.Width * charts.CellWidth;
  if (slotIndex < 0 || slotIndex >= kChartSlotCount || pixels <= 0) return;
  ChartSlot& slot = charts.Slots[slotIndex];
  if (slot.Kind != kChartValues || slot.PixelColumns != pixels) MakeChart(slot, kChartValues, pixels, lower, upper);
  PlaceChart(slot, placement);
  ++slot.UpdateCount;
  // The range only widens over time, both from lower and upper and from every sample. Example: a
  // range of 0..100 fed 120 becomes 0..120 and stays there until the chart is remade.
  slot.Minimum = std::min(slot.Minimum, lower);
  slot.Maximum = std::max(slot.Maximum, upper);
  slot.Reference = reference;
  for (int i = 0; i < count; ++i) {
    slot.Minimum = std::min(slot.Minimum, samples[i]);
    slot.Maximum = std::max(slot.Maximum, samples[i]);
    PlaceSample(slot, samples[i]);
  }
}

void FeedBitChart(ChartSet& charts, int slotIndex, const ChartPlacement& placement, int bits, const uint64_t* sets,
                  int count) {
  const int pixels = placement.Width * charts.CellWidth;
  if (slotIndex < 0 || slotIndex >= kChartSlotCount || pixels <= 0) return;
  ChartSlot& slot = charts.Slots[slotIndex];
  if (slot.Kind != kChartBits || slot.PixelColumns != pixels) MakeChart(slot, kChartBits, pixels, 0, 0);
  PlaceChart(slot, placement);
  ++slot.UpdateCount;
  // The bit count is clamped to 0..64. Each set fills one whole column, unlike value charts, which
  // gather SamplesPerColumn samples per column.
  slot.BitCount = std::clamp(bits, 0, 64);
  for (int i = 0; i < count; ++i) {
    slot.BitSets[slot.WritePosition] = sets[i];
    slot.WritePosition = (slot.WritePosition + 1) % slot.PixelColumns;
  }
}

void RenderCharts(ChartSet& charts, CharGrid& grid, PixelImage& picture, std::vector<ChartText>& texts) {
  const int cw = charts.CellWidth, ch = charts.CellHeight;
  for (ChartSlot& slot : charts.Slots) {
    if (slot.Kind == kChartFree) continue;
    // The chart's cells inside the viewport and the grid.
    const int left = std::max({slot.Column, charts.ViewportLeft, 0});
    const int top = std::max({slot.Row, charts.ViewportTop, 0});
    const int right = std::min({slot.Column + slot.Width - 1, charts.ViewportRight, grid.Columns - 1});
    const int bottom = std::min({slot.Row + slot.Height - 1, charts.ViewportBottom, grid.Rows - 1});
    if (left > right || top > bottom) continue;
    RasterChart(slot, ch);
    for (int row = top; row <= bottom; ++row) {
      for (int column = left; column <= right; ++column) {
        CopyCell(slot, column - slot.Column, row - slot.Row, cw, ch, picture, column * cw, row * ch);
        MarkChartCell(grid, column, row);
      }
    }
    ChartText clip{};
    clip.ClipLeft = left * cw;
    clip.ClipTop = top * ch;
    clip.ClipRight = (right + 1) * cw;
    clip.ClipBottom = (bottom + 1) * ch;
    // Labels are positioned from the chart's full origin, and clipped to the rectangle of cells
    // that is actually shown.
    ListTexts(slot, slot.Column * cw, slot.Row * ch, clip, texts);
  }
}

uint32_t ChartPixel(const ChartSlot& slot, int x, int y) {
  // Returns 0 for any point outside the rastered picture.
  if (x < 0 || x >= slot.PixelColumns || y < 0 || y >= slot.PictureHeight) return 0;
  return slot.Picture[static_cast<size_t>(y) * slot.PixelColumns + x];
}

}  // namespace kxapp
