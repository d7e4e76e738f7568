// The header (title, clock, page tabs), the frame around the page and the
// status box with the SDK status.
#include <cwchar>

#include "app/app_colours.h"
#include "app/app_pages.h"
#include "app/sdk_text.h"
#include "bridge/status_text.h"

namespace kxapp {
namespace {

// The frame spans columns 1 to 110. Its top border is row 6, the same row as each tab's bottom
// edge, so the tabs and the frame share that line.
constexpr int kFrameLeft = 1, kFrameRight = 110, kFrameTop = 6;
// The status box fills rows 39 to 45. When it is shown, the page frame closes at row 37 instead of
// 45.
constexpr int kStatusTop = 39, kStatusBottom = 45;
constexpr const wchar_t* kPageTitles[kPageCount] = {L"Devices", L"Inputs", L"Properties", L"Forces", L"Display"};

// Prints a '+' at column 1, dashes for columns 2 to 109, and a '+' at column 110. Print carries on
// from where the previous print ended, so only the first character is positioned.
void DrawBorder(TestApp& app, int row, uint32_t colour) {
  PrintAt(app.Grid, kFrameLeft, row, colour, L"+");
  for (int column = kFrameLeft + 1; column < kFrameRight; ++column) Print(app.Grid, colour, L"-");
  Print(app.Grid, colour, L"+");
}

void DrawSides(TestApp& app, int firstRow, int lastRow, uint32_t colour) {
  for (int row = firstRow; row <= lastRow; ++row) {
    PrintAt(app.Grid, kFrameLeft, row, colour, L"|");
    PrintAt(app.Grid, kFrameRight, row, colour, L"|");
  }
}

// Tabs are 18 columns wide but step by 17, so neighbours share an edge: page 0's right '|' at
// column 21 is page 1's left edge. Page availability is bit `page` of AvailablePages; an
// unavailable tab is drawn in greys but still appears.
void DrawTab(TestApp& app, int page, bool current) {
  CharGrid& grid = app.Grid;
  const int c = 4 + 17 * page;
  const bool available = (app.AvailablePages >> page & 1) != 0;
  const uint32_t frame = current ? kLightGrey : kGrey;
  const uint32_t key = current ? (available ? kYellow : kGrey) : (available ? kOlive : kDarkGrey);
  const uint32_t title = current ? kWhite : (available ? kGrey : kDarkGrey);
  PrintAt(grid, c, 4, frame, L"+----------------+");
  PrintAt(grid, c, 6, frame, current ? L"+                +" : L"+----------------+");
  PrintAt(grid, c, 5, frame, L"| ");
  PrintAt(grid, c + 2, 5, key, L"F%d:", page + 1);
  PrintAt(grid, c + 6, 5, title, L"%-10ls", kPageTitles[page]);
  PrintAt(grid, c + 17, 5, frame, L"|");
}

}  // namespace

// The box is hidden only on the Inputs page for views 0 and 3 and above. Views 1 and 2, and every
// other page, show it.
bool ShowsStatusBox(const TestApp& app) {
  return !(app.Page == kPageInputs && (app.InputView == 0 || app.InputView >= 3));
}

void DrawHeader(TestApp& app) {
  CharGrid& grid = app.Grid;
  const LocalTime now = app.Platform->GetLocalTime(app.Platform->Context);
  // The colon shows for milliseconds 451 to 999 and a space otherwise, so successive redraws make
  // it blink once a second.
  const wchar_t separator = now.Millisecond > 450 ? L':' : L' ';  // a blinking colon
  PrintAt(grid, 0, 1, kLightGrey, L" %ls", app.BaseTitle);
  PrintAt(grid, 78, 1, kLightGrey, L"Date: %.2d/%.2d/%.4d,  Time: %.2d%lc%.2d%lc%.2d", now.Month, now.Day, now.Year,
          now.Hour, static_cast<wint_t>(separator), now.Minute, static_cast<wint_t>(separator), now.Second);
  MoveCursor(grid, 0, 2);
  for (int i = 0; i < 112; ++i) Print(grid, kLightGrey, L"=");

  // All tabs are drawn unselected, then the border over their bottom row, then the current tab
  // again. The current tab's open bottom "+  +" then replaces the border under it, joining it to
  // the page.
  for (int page = 0; page < kPageCount; ++page) DrawTab(app, page, false);
  DrawBorder(app, kFrameTop, kLightGrey);
  DrawTab(app, app.Page, true);

  const bool statusBox = ShowsStatusBox(app);
  // With the box, row 38 stays empty between the frame's bottom at 37 and the box's top at 39.
  const int bottom = statusBox ? 37 : 45;
  DrawSides(app, kFrameTop + 1, bottom - 1, kLightGrey);
  DrawBorder(app, bottom, kLightGrey);
  if (statusBox) {
    DrawBorder(app, kStatusTop, kGreen);
    DrawSides(app, kStatusTop + 1, kStatusBottom - 1, kGreen);
    DrawBorder(app, kStatusBottom, kGreen);
  }
}

void DrawStatusLines(TestApp& app) {
  const int32_t result = app.UpdateResult;
  // Negative results are errors and drawn red. A code with no text prints as its number.
  const uint32_t colour = result < 0 ? kRed : kGreen;
  const char* text = kx::StatusText(result);
  if (text == nullptr) {
    PrintAt(app.Grid, 3, 40, colour, L"SDK STATUS: %d", result);
  } else {
    PrintAt(app.Grid, 3, 40, colour, L"SDK STATUS: %s", text);
  }
  // Device lines appear only while a handle is open. The status is asked of the SDK on every draw.
  if (app.Handle == 0) return;
  PrintAt(app.Grid, 3, 42, kGreen, L"Device: %ls", Wide(app.OpenInfo.name).Text);
  PrintAt(app.Grid, 3, 43, kGreen, L"Handle: 0x%.8X, Status: %d", app.Handle, app.Sdk->GetDeviceStatus(app.Handle));
}

}  // namespace kxapp
