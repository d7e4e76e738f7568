// Strip charts: how samples are kept per pixel column, scrolled, rastered
// and composed into the grid's picture.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "app/app_colours.h"
#include "app/strip_chart.h"

namespace {

using namespace kxapp;

constexpr uint32_t kInk = Rgb(1, 155, 21);

// Charts whose cell is `cellWidth` x `cellHeight` pixels.
ChartSet Charts(int cellWidth, int cellHeight) {
  ChartSet charts;
  charts.CellWidth = cellWidth;
  charts.CellHeight = cellHeight;
  SetChartViewport(charts, 0, 0, 112, 46);
  return charts;
}

// Renders every chart and returns the texts listed.
std::vector<ChartText> Render(ChartSet& charts) {
  CharGrid grid;
  InitGrid(grid, kGridColumns, kGridRows, charts.CellWidth, charts.CellHeight);
  std::vector<uint32_t> pixels(static_cast<size_t>(kGridColumns * charts.CellWidth) * kGridRows * charts.CellHeight);
  PixelImage picture{pixels.data(), kGridColumns * charts.CellWidth, kGridRows * charts.CellHeight,
                     kGridColumns * charts.CellWidth};
  std::vector<ChartText> texts;
  RenderCharts(charts, grid, picture, texts);
  return texts;
}

// The highest lit pixel of column x (its level is H minus that row), -1 if none.
int TopOfColumn(const ChartSlot& slot, int x) {
  for (int y = 0; y < slot.PictureHeight; ++y) {
    if (ChartPixel(slot, x, y) != kChartBackground) return y;
  }
  return -1;
}

TEST(StripChart, SeveralSamplesPerColumnKeepTheExtremeTheCurveIsGoingTo) {
  // Four pixel columns, 101 pixels high: a level is the value itself.
  ChartSet charts = Charts(4, 101);
  const ChartPlacement at{0, 0, 1, 1, kInk, L"t", 4};
  struct Column {
    std::vector<int32_t> Samples;
    int32_t Kept;
  };
  const Column columns[] = {
      {{10, 50, 20, 30}, 50},  // after a lower column (0): only higher samples replace
      {{40, 45, 30, 60}, 30},  // after a higher column: only lower ones
      {{30, 10, 90, 5}, 5},    // equal to the previous: any replaces, then the new trend holds
  };
  for (const Column& c : columns) {
    FeedValueChart(charts, 0, at, 0, 0, 100, c.Samples.data(), static_cast<int>(c.Samples.size()));
  }
  Render(charts);
  const ChartSlot& slot = charts.Slots[0];
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(TopOfColumn(slot, x), 100 - columns[x].Kept) << "column " << x;
    // The line runs down to the reference level (0 at the bottom).
    EXPECT_EQ(ChartPixel(slot, x, 100), kInk);
  }
  EXPECT_EQ(slot.LastSample, 5);
}

TEST(StripChart, NewSamplesEnterAtTheRightAndTheOldestLeaveAtTheLeft) {
  ChartSet charts = Charts(4, 101);
  const ChartPlacement at{0, 0, 1, 1, kInk, L"t", 1};
  const int32_t samples[] = {10, 20, 30, 40, 50, 60};
  FeedValueChart(charts, 0, at, 0, 0, 100, samples, 4);
  Render(charts);
  // The rightmost column is the one being written (here, about to be).
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 0), 80);
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 2), 60);
  FeedValueChart(charts, 0, at, 0, 0, 100, samples + 4, 2);
  Render(charts);
  // Oldest to newest from the left: 40, 50, 60.
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 0), 60);
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 1), 50);
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 2), 40);
}

TEST(StripChart, TheReferenceLevelAndTheWidenedBoundsShapeTheLines) {
  ChartSet charts = Charts(2, 11);  // H = 10
  const ChartPlacement at{0, 0, 1, 1, kInk, L"t", 1};
  const int32_t samples[] = {0, 30};  // 30 widens the maximum from 20
  FeedValueChart(charts, 0, at, 10, 0, 20, samples, 2);
  EXPECT_EQ(charts.Slots[0].Maximum, 30);
  FeedValueChart(charts, 0, at, 10, 0, 20, samples, 1);  // wp back at 1 after three samples
  Render(charts);
  const ChartSlot& slot = charts.Slots[0];
  // Column 0 shows entry 0 (the third sample, 0): a line from the
  // reference level (10 * 10 / 30 = 3, row 7) down to row 10.
  EXPECT_EQ(TopOfColumn(slot, 0), 7);
  EXPECT_EQ(ChartPixel(slot, 0, 10), kInk);
  // Column 1 shows 30: a line from row 0 down to the reference row 7.
  EXPECT_EQ(TopOfColumn(slot, 1), 0);
  EXPECT_EQ(ChartPixel(slot, 1, 7), kInk);
  EXPECT_EQ(ChartPixel(slot, 1, 8), kChartBackground);
}

TEST(StripChart, ExtremeBoundsDoNotOverflowTheLevel) {
  ChartSet charts = Charts(2, 50);
  const ChartPlacement at{0, 0, 1, 1, kInk, L"t", 1};
  const int32_t samples[] = {INT32_MAX, INT32_MIN};
  FeedValueChart(charts, 0, at, 0, INT32_MIN, INT32_MAX, samples, 2);
  Render(charts);
  // Both columns are written and the write position is back at the first
  // (the maximum), which the rightmost column shows.
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 1), 0) << "the maximum at the top";
  EXPECT_EQ(ChartPixel(charts.Slots[0], 1, 25), kInk) << "down to the reference level 0, half way";
  EXPECT_EQ(ChartPixel(charts.Slots[0], 1, 26), kChartBackground);
  EXPECT_EQ(ChartPixel(charts.Slots[0], 0, 49), kInk) << "the minimum at the bottom";
  EXPECT_EQ(TopOfColumn(charts.Slots[0], 0), 25);
}

TEST(StripChart, AChartWithoutRangeDrawsOnlyItsTexts) {
  ChartSet charts = Charts(3, 12);
  const ChartPlacement at{2, 3, 4, 2, kInk, L"Flat", 1};
  const int32_t samples[] = {0, 0, 0};
  FeedValueChart(charts, 0, at, 0, 0, 0, samples, 3);
  const std::vector<ChartText> texts = Render(charts);
  for (int x = 0; x < 12; ++x) EXPECT_EQ(TopOfColumn(charts.Slots[0], x), -1);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_STREQ(texts[0].Text, L"Flat");
  EXPECT_EQ(texts[0].X, 2 * 3 + 2);
  EXPECT_EQ(texts[0].Y, 3 * 12 + 2);
  EXPECT_STREQ(texts[1].Text, L"0");  // newest value
  EXPECT_EQ(texts[2].Anchor, kAnchorTopRight);
  EXPECT_EQ(texts[3].Anchor, kAnchorBottomRight);
}

TEST(StripChart, BitChartsDrawOneBandPerBitNewestAtTheRight) {
  ChartSet charts = Charts(4, 30);  // three bands of ten pixels
  const ChartPlacement at{0, 0, 1, 1, kChartButtons, L"Buttons", 1};
  const uint64_t sets[] = {0b001, 0b110};
  FeedBitChart(charts, 0, at, 3, sets, 2);
  const std::vector<ChartText> texts = Render(charts);
  const ChartSlot& slot = charts.Slots[0];
  struct Pixel {
    int X, Y;
    bool Lit;
  };
  const Pixel pixels[] = {
      {0, 25, false}, {1, 25, false},                // no samples yet there
      {2, 25, true},  {2, 15, false}, {2, 5, false},  // bit 0 (bottom band)
      {3, 25, false}, {3, 15, true},  {3, 5, true},   // bits 1 and 2
      {2, 20, false}, {3, 10, false}, {3, 0, false},  // a gap row at the top of each band
      {2, 21, true},  {3, 29, false},
  };
  for (const Pixel& p : pixels) {
    EXPECT_EQ(ChartPixel(slot, p.X, p.Y) == kChartButtons, p.Lit) << "(" << p.X << ", " << p.Y << ")";
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_STREQ(texts[1].Text, L"3");
}

TEST(StripChart, OnlyCellsInsideTheViewportAreComposedAndMarked) {
  ChartSet charts = Charts(2, 3);
  SetChartViewport(charts, 1, 9, 10, 44);
  const ChartPlacement at{0, 8, 3, 2, kInk, L"t", 1};
  const int32_t samples[] = {1, 2, 3};
  FeedValueChart(charts, 0, at, 0, 0, 10, samples, 3);
  CharGrid grid;
  InitGrid(grid, kGridColumns, kGridRows, 2, 3);
  std::vector<uint32_t> pixels(static_cast<size_t>(kGridColumns * 2) * kGridRows * 3, 0x123456);
  PixelImage picture{pixels.data(), kGridColumns * 2, kGridRows * 3, kGridColumns * 2};
  std::vector<ChartText> texts;
  RenderCharts(charts, grid, picture, texts);
  struct Expect {
    int Column, Row;
    bool Chart;
  };
  const Expect cells[] = {{0, 8, false}, {1, 8, false}, {0, 9, false}, {1, 9, true}, {2, 9, true}, {3, 9, false}};
  for (const Expect& e : cells) {
    EXPECT_EQ(TextAt(grid, e.Column, e.Row) == kChartCell, e.Chart) << e.Column << "," << e.Row;
    EXPECT_EQ(pixels[static_cast<size_t>(e.Row * 3) * picture.Stride + e.Column * 2] != 0x123456, e.Chart)
        << e.Column << "," << e.Row;
    EXPECT_FALSE(CellChanged(grid, e.Row * kGridColumns + e.Column));
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].ClipLeft, 2);
  EXPECT_EQ(texts[0].ClipTop, 27);
  EXPECT_EQ(texts[0].ClipRight, 6);
  EXPECT_EQ(texts[0].ClipBottom, 30);
}

TEST(StripChart, SlotsPastTheLastAreNeitherMadeNorDrawnAndAWidthChangeStartsAfresh) {
  ChartSet charts = Charts(2, 3);
  const ChartPlacement at{0, 0, 3, 1, kInk, L"t", 1};
  const int32_t samples[] = {5, 6};
  FeedValueChart(charts, kChartSlotCount, at, 0, 0, 10, samples, 2);
  FeedValueChart(charts, -1, at, 0, 0, 10, samples, 2);
  const uint64_t bits[] = {1};
  FeedBitChart(charts, kChartSlotCount + 5, at, 1, bits, 1);
  for (const ChartSlot& slot : charts.Slots) EXPECT_EQ(slot.Kind, kChartFree);
  EXPECT_TRUE(Render(charts).empty());

  FeedValueChart(charts, 3, at, 0, 0, 10, samples, 2);
  EXPECT_EQ(charts.Slots[3].WritePosition, 2);
  const ChartPlacement wider{0, 0, 4, 1, kInk, L"t", 1};
  FeedValueChart(charts, 3, wider, 0, 0, 10, samples, 1);
  EXPECT_EQ(charts.Slots[3].PixelColumns, 8);
  EXPECT_EQ(charts.Slots[3].WritePosition, 1);
  EXPECT_EQ(charts.Slots[3].UpdateCount, 1u);
  ClearCharts(charts);
  EXPECT_EQ(charts.Slots[3].Kind, kChartFree);
  EXPECT_TRUE(charts.Slots[3].Values.empty());
}

}  // namespace
