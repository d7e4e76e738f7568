// The character grid: its printing rules, the redrawing of changed cells, the
// background gradient behind it.
#include <gtest/gtest.h>

#include <string>

#include "app/app_colours.h"
#include "app/background.h"
#include "app/char_grid.h"

namespace {

using namespace kxapp;

// Reads `length` cells of `row` starting at column `from`, so a case can check blanks on either
// side of the printed text as well as the text itself.
std::wstring RowText(const CharGrid& grid, int row, int from, int length) {
  std::wstring text;
  for (int i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(TextAt(grid, from + i, row)));
  return text;
}

TEST(CharGrid, PrintFollowsTheCursorRules) {
  struct Case {
    const char* What;
    int Column, Row;
    const wchar_t* Printed;
    int CheckRow, CheckFrom;
    const wchar_t* Expected;
    int CursorColumn, CursorRow;
  };
  // Each case prints at (Column, Row), reads Expected from CheckRow at CheckFrom, then checks the
  // cursor. A tab from column 3 moves to 5, so 'b' lands at 5 and the cursor ends at 6. Text past
  // column 112 is dropped, yet the cursor still advances, for example to 115 after "12345" at 110.
  // A clamped position of (112, 46) leaves the cursor at 113.
  const Case cases[] = {
      {"plain text", 3, 4, L"AB&C", 4, 2, L" AB&C ", 7, 4},
      {"line feed goes to column 0 of the next row", 5, 1, L"x\nyz", 2, 0, L"yz ", 2, 2},
      {"tab goes to the next multiple of five", 3, 0, L"a\tb", 0, 3, L"a b", 6, 0},
      {"tab from a multiple of five goes five further", 5, 0, L"\tb", 0, 5, L"     b", 11, 0},
      {"characters below a space are ignored", 0, 6, L"a\x01\x1b" L"b", 6, 0, L"ab ", 2, 6},
      {"text past the right edge is cut", 110, 8, L"12345", 8, 109, L" 123", 115, 8},
      {"a tab stops at the right edge", 111, 9, L"\tz", 9, 111, L"  ", 114, 9},
      {"the cursor is clamped into the grid", 200, 60, L"Q", 46, 112, L"Q", 113, 46},
      {"a negative position is clamped to 0", -4, -2, L"R", 0, 0, L"R", 1, 0},
  };
  for (const Case& c : cases) {
    CharGrid grid;
    InitGrid(grid, kGridColumns, kGridRows, 7, 12);
    PrintAt(grid, c.Column, c.Row, kCyan, L"%ls", c.Printed);
    EXPECT_EQ(RowText(grid, c.CheckRow, c.CheckFrom, static_cast<int>(std::wcslen(c.Expected))), c.Expected) << c.What;
    EXPECT_EQ(grid.CursorColumn, c.CursorColumn) << c.What;
    EXPECT_EQ(grid.CursorRow, c.CursorRow) << c.What;
  }
}

TEST(CharGrid, ColourIsStoredPerCharacterAndClearResetsEverything) {
  CharGrid grid;
  InitGrid(grid, kGridColumns, kGridRows, 7, 12);
  PrintAt(grid, 0, 0, kRed, L"ab");
  Print(grid, kGreen, L"%d", 7);
  EXPECT_EQ(ColourAt(grid, 0, 0), kRed);
  EXPECT_EQ(ColourAt(grid, 1, 0), kRed);
  EXPECT_EQ(ColourAt(grid, 2, 0), kGreen);
  EXPECT_EQ(TextAt(grid, 2, 0), L'7');
  ClearGrid(grid);
  EXPECT_EQ(TextAt(grid, 0, 0), L' ');
  EXPECT_EQ(ColourAt(grid, 2, 0), kWhite);
  EXPECT_EQ(grid.CursorColumn, 0);
  EXPECT_EQ(grid.CursorRow, 0);
}

TEST(CharGrid, OnlyChangedCellsAreRedrawnAndChartCellsAreLeftAlone) {
  CharGrid grid;
  InitGrid(grid, kGridColumns, kGridRows, 7, 12);
  // A freshly initialised grid reports no cell as changed.
  for (int i = 0; i < kGridColumns * kGridRows; ++i) ASSERT_FALSE(CellChanged(grid, i));
  PrintAt(grid, 4, 2, kWhite, L"x");
  // Writing a space over a blank cell in a new colour still counts as a change, because colour is
  // compared as well as text.
  PrintAt(grid, 5, 2, kRed, L" ");  // same text, other colour
  const int x = 2 * kGridColumns + 4, colourOnly = x + 1;
  EXPECT_TRUE(CellChanged(grid, x));
  EXPECT_TRUE(CellChanged(grid, colourOnly));
  // MarkCellShown clears a cell's changed state until it is written again.
  MarkCellShown(grid, x);
  MarkCellShown(grid, colourOnly);
  EXPECT_FALSE(CellChanged(grid, x));

  // A cell marked as belonging to a chart is not reported as changed, so the grid does not redraw
  // over the chart.
  MarkChartCell(grid, 10, 10);
  EXPECT_FALSE(CellChanged(grid, 10 * kGridColumns + 10));
  ClearGrid(grid);  // the chart went away: its cell is drawn again
  EXPECT_TRUE(CellChanged(grid, 10 * kGridColumns + 10));
}

TEST(CharGrid, TextLongerThanThePrintBufferIsCutNotOverrun) {
  CharGrid grid;
  InitGrid(grid, kGridColumns, kGridRows, 7, 12);
  // 2000 characters exceed the row by far. Only row 3 up to its last column, 112, is filled, and
  // nothing wraps into row 4.
  const std::wstring longText(2000, L'w');
  PrintAt(grid, 0, 3, kWhite, L"%ls", longText.c_str());
  EXPECT_EQ(TextAt(grid, 112, 3), L'w');
  EXPECT_EQ(TextAt(grid, 0, 4), L' ');
}

}  // namespace

namespace {

TEST(Background, GreyGradientFollowsThreeQuartersOfASineDownThePicture) {
  // Values worked out apart from the program for a picture 658 rows high.
  struct Row {
    int Y;
    int Grey;
  };
  // Expected greys at sample rows for a 658-row picture. They rise from 32 to the low 40s, fall
  // below 20 near row 500 and end at 20 on the last row.
  const Row rows[] = {{0, 32}, {100, 43}, {263, 44}, {400, 28}, {500, 18}, {657, 20}};
  for (const Row& r : rows) EXPECT_EQ(kxapp::BackgroundGrey(r.Y, 658), r.Grey) << r.Y;
  EXPECT_EQ(kxapp::BackgroundGrey(5, 0), 32) << "no picture: no division by zero";
}

}  // namespace
