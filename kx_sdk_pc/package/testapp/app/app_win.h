// The Windows shell of the test application: its platform table, the SDK
// table over the program's own exports, the renderer and the window.
#pragma once

#include <windows.h>

#include <vector>

#include "app/test_app.h"

namespace kxapp {

// The kx_api_ exports of this program, as the table the application calls.
const SdkTable& ExportedSdk();

// Win32 behind the platform table; `owner` is the window the message boxes
// belong to (set once it exists).
struct WinPlatformContext {
  HWND Owner;
};
AppPlatform WinPlatform(WinPlatformContext* context);
// Stops every other thread of this process for `ms`, then resumes them.
void SuspendOtherThreadsFor(uint32_t ms);
// The display's access code: the user's setting, else the default.
void ReadDisplayAccessCode(char* code, size_t size);

// Fonts, pictures and the drawing of changed cells and charts.
struct Renderer {
  HFONT MainFont = nullptr;
  HFONT ChartFont = nullptr;
  int CellWidth = 0, CellHeight = 0;
  HDC PictureDc = nullptr, BackgroundDc = nullptr;
  HBITMAP Picture = nullptr, Background = nullptr;
  HGDIOBJ OldPicture = nullptr, OldBackground = nullptr, OldFont = nullptr;
  uint32_t* PicturePixels = nullptr;
  int Width = 0, Height = 0;
  std::vector<ChartText> ChartTexts;
};

// Creates the fonts, sizes the window's client area to the grid, makes the
// two pictures, clears the grid. False when a drawing object cannot be made.
bool PrepareRenderer(Renderer& r, HWND window, CharGrid& grid);
void ReleaseRenderer(Renderer& r);
// Charts, then the cells that changed, then the whole picture to the window.
void DrawApp(Renderer& r, HDC window, TestApp& app);

}  // namespace kxapp
