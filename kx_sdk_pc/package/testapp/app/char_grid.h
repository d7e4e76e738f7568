// The character grid the pages draw into: one UTF-16 unit and one colour per
// cell as drawn in this tick, and the same as last put on screen, so that the
// renderer redraws only the cells that changed.
#pragma once

#include <cstdint>
#include <vector>

namespace kxapp {

inline constexpr int kGridColumns = 113;
inline constexpr int kGridRows = 47;

// Marks a cell that a strip chart covers (in both the drawn and the shown
// text), so that the text pass leaves it alone until the chart goes away.
inline constexpr uint16_t kChartCell = 0xFFFF;

struct CharGrid {
  int Columns = 0;
  int Rows = 0;
  int CellWidth = 1;  // pixels of one cell (the size of "W" in the main font)
  int CellHeight = 1;
  std::vector<uint16_t> Text;
  std::vector<uint32_t> Colour;
  std::vector<uint16_t> ShownText;
  std::vector<uint32_t> ShownColour;
  int CursorColumn = 0;
  int CursorRow = 0;
};

// Sizes the grid, clears it and marks every cell as shown (a blank picture).
void InitGrid(CharGrid& grid, int columns, int rows, int cellWidth, int cellHeight);

// Every cell a space in white, the cursor at (0, 0).
void ClearGrid(CharGrid& grid);

// Moves the cursor; column and row are each clamped to the grid.
void MoveCursor(CharGrid& grid, int column, int row);

// Formats (wide printf, at most 512 units) and writes at the cursor. A line
// feed goes to column 0 of the next row, a tab to the next multiple of 5
// columns; other characters below a space are ignored; text past the grid's
// edge is cut.
void Print(CharGrid& grid, uint32_t colour, const wchar_t* format, ...);

// MoveCursor then Print.
void PrintAt(CharGrid& grid, int column, int row, uint32_t colour, const wchar_t* format, ...);

// The unit at a cell (0 outside the grid).
uint16_t TextAt(const CharGrid& grid, int column, int row);
uint32_t ColourAt(const CharGrid& grid, int column, int row);

// Renderer side: whether a cell differs from what is on screen, and noting it
// as shown.
bool CellChanged(const CharGrid& grid, int index);
void MarkCellShown(CharGrid& grid, int index);
void MarkChartCell(CharGrid& grid, int column, int row);

}  // namespace kxapp
