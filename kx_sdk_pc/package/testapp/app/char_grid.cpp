/*
 * Keeps a text-and-colour grid that is written like a console. Print and PrintAt format into a
 * local buffer, then feed it one character at a time to a cursor that stores a unit only while it
 * lies inside the grid. The renderer asks CellChanged whether a cell's drawn text and colour
 * differ from its shown text and colour, and calls MarkCellShown once it has drawn the cell. Chart
 * cells are written into both copies at once, so they never count as changed.
 */
#include "app/char_grid.h"

#include <cstdarg>
#include <cwchar>

#include "app/app_colours.h"

namespace kxapp {
namespace {

// Capacity of the wide formatting buffer in PrintList, including its terminating zero.
constexpr int kPrintUnits = 512;
constexpr int kTabStop = 5;

int Clamp(int value, int low, int high) { return value < low ? low : value > high ? high : value; }

// The cursor advances even when the cell is off the grid, so the rest of a line past the right
// edge is dropped rather than wrapped; rows below the grid are dropped the same way.
void PutUnit(CharGrid& grid, uint32_t colour, uint16_t unit) {
  if (grid.CursorColumn >= 0 && grid.CursorColumn < grid.Columns && grid.CursorRow >= 0 &&
      grid.CursorRow < grid.Rows) {
    const int at = grid.CursorRow * grid.Columns + grid.CursorColumn;
    grid.Text[at] = unit;
    grid.Colour[at] = colour;
  }
  ++grid.CursorColumn;
}

void PutCharacter(CharGrid& grid, uint32_t colour, wchar_t c) {
  if (c == L'\n') {
    grid.CursorColumn = 0;
    ++grid.CursorRow;
  } else if (c == L'\t') {
    // Tab stops are every 5 columns: column 7 goes to 10, and column 10 goes to 15, a full stop
    // further on. The result is capped at Columns, which puts the cursor just past the last cell.
    const int next = (grid.CursorColumn / kTabStop + 1) * kTabStop;
    grid.CursorColumn = next < grid.Columns ? next : grid.Columns;
  } else if (static_cast<uint32_t>(c) >= 0x20) {
    const uint32_t code = static_cast<uint32_t>(c);
    // Example: code 0x1F600 minus 0x10000 is 0xF600, which gives the units 0xD800+0x3D = 0xD83D
    // and 0xDC00+0x200 = 0xDE00, each taking its own cell.
    if (code > 0xFFFF) {  // wchar_t is 32 bits off Windows: a surrogate pair, as UTF-16 holds it
      PutUnit(grid, colour, static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      PutUnit(grid, colour, static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      PutUnit(grid, colour, static_cast<uint16_t>(code));
    }
  }
}

void PrintList(CharGrid& grid, uint32_t colour, const wchar_t* format, va_list arguments) {
  wchar_t text[kPrintUnits];
  text[0] = 0;
  // With the first and last units preset to zero, the scan below has an end even if vswprintf
  // writes nothing.
  text[kPrintUnits - 1] = 0;
  // A text that does not fit is cut: what was formatted stays.
  std::vswprintf(text, kPrintUnits, format, arguments);
  // The loop stops at the first zero or after kPrintUnits units, whichever comes first.
  for (int i = 0; i < kPrintUnits && text[i] != 0; ++i) PutCharacter(grid, colour, text[i]);
}

}  // namespace

void InitGrid(CharGrid& grid, int columns, int rows, int cellWidth, int cellHeight) {
  // Negative sizes become an empty grid, and cell pixel sizes are at least 1.
  grid.Columns = columns > 0 ? columns : 0;
  grid.Rows = rows > 0 ? rows : 0;
  grid.CellWidth = cellWidth > 0 ? cellWidth : 1;
  grid.CellHeight = cellHeight > 0 ? cellHeight : 1;
  // The drawn and shown copies start out identical, so nothing counts as changed until a page
  // writes to the grid.
  const size_t cells = static_cast<size_t>(grid.Columns) * static_cast<size_t>(grid.Rows);
  grid.Text.assign(cells, L' ');
  grid.Colour.assign(cells, kWhite);
  grid.ShownText.assign(cells, L' ');
  grid.ShownColour.assign(cells, kWhite);
  grid.CursorColumn = 0;
  grid.CursorRow = 0;
}

void ClearGrid(CharGrid& grid) {
  // Only the drawn copy is reset. Cells whose shown copy still holds earlier text now differ from
  // it and are redrawn on the next pass.
  for (uint16_t& unit : grid.Text) unit = L' ';
  for (uint32_t& colour : grid.Colour) colour = kWhite;
  grid.CursorColumn = 0;
  grid.CursorRow = 0;
}

void MoveCursor(CharGrid& grid, int column, int row) {
  // On an empty grid both bounds collapse to 0, so the cursor stays at (0, 0).
  grid.CursorColumn = Clamp(column, 0, grid.Columns > 0 ? grid.Columns - 1 : 0);
  grid.CursorRow = Clamp(row, 0, grid.Rows > 0 ? grid.Rows - 1 : 0);
}

void Print(CharGrid& grid, uint32_t colour, const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintList(grid, colour, format, arguments);
  va_end(arguments);
}

void PrintAt(CharGrid& grid, int column, int row, uint32_t colour, const wchar_t* format, ...) {
  MoveCursor(grid, column, row);
  va_list arguments;
  va_start(arguments, format);
  PrintList(grid, colour, format, arguments);
  va_end(arguments);
}

uint16_t TextAt(const CharGrid& grid, int column, int row) {
  if (column < 0 || column >= grid.Columns || row < 0 || row >= grid.Rows) return 0;
  return grid.Text[row * grid.Columns + column];
}

uint32_t ColourAt(const CharGrid& grid, int column, int row) {
  if (column < 0 || column >= grid.Columns || row < 0 || row >= grid.Rows) return 0;
  return grid.Colour[row * grid.Columns + column];
}

// No bounds check is made here; index must lie in [0, Columns*Rows), as row*Columns+column.
bool CellChanged(const CharGrid& grid, int index) {
  return grid.Text[index] != grid.ShownText[index] || grid.Colour[index] != grid.ShownColour[index];
}

void MarkCellShown(CharGrid& grid, int index) {
  grid.ShownText[index] = grid.Text[index];
  grid.ShownColour[index] = grid.Colour[index];
}

void MarkChartCell(CharGrid& grid, int column, int row) {
  if (column < 0 || column >= grid.Columns || row < 0 || row >= grid.Rows) return;
  const int at = row * grid.Columns + column;
  // Writing kChartCell into both copies keeps CellChanged false for this cell, so the text pass
  // skips it.
  grid.Text[at] = grid.ShownText[at] = kChartCell;
  grid.Colour[at] = grid.ShownColour[at] = kChartBackground;
}

}  // namespace kxapp
