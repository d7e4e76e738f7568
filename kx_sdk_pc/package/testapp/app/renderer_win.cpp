// The renderer: the character grid drawn with GDI in a monospace font, over a
// grey gradient, redrawing only the cells that changed; the strip charts
// composed into the same picture.
#include <cwchar>
#include <cwctype>

#include "app/app_colours.h"
#include "app/app_win.h"
#include "app/background.h"

namespace kxapp {
namespace {

// GDI reports back the face it actually chose; ChooseFace uses this to detect a missing main face.
constexpr wchar_t kMainFace[] = L"Lucida Console";
constexpr int kMainPoints = 9;
constexpr int kChartFontPixels = 11;

// Monospace faces to use where the main one is not installed (Wine has none
// of that name), best first.
constexpr const wchar_t* kFallbackFaces[] = {L"Consolas", L"Courier New", L"DejaVu Sans Mono", L"Liberation Mono",
                                             L"Noto Mono", L"FreeMono"};

// Unpacks 0xRRGGBB into GDI's COLORREF order.
COLORREF ToColorRef(uint32_t rgb) { return RGB(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF); }

// A negative height asks for a character height of that many pixels. Fixed pitch and the modern
// family steer GDI toward a monospace substitute.
HFONT MakeFont(int height, const wchar_t* face) {
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, FIXED_PITCH | FF_MODERN, face);
}

// GDI substitutes a face silently when the named one is missing. Reading the face name back from a
// device context tells whether the requested face really was used.
bool FaceIs(HDC dc, HFONT font, const wchar_t* face) {
  HGDIOBJ old = SelectObject(dc, font);
  wchar_t used[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, used);
  SelectObject(dc, old);
  return _wcsicmp(used, face) == 0;
}

struct FaceSearch {
  const wchar_t* Wanted;
  bool Found;
  wchar_t AnyFixed[LF_FACESIZE];
};

// Skips proportional faces and vertical '@' faces. It records whether the wanted face exists, and
// also the first fixed-pitch face seen across all searches. Returning 1 keeps the enumeration
// going.
int CALLBACK NoteFace(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM parameter) {
  auto* search = reinterpret_cast<FaceSearch*>(parameter);
  if ((font->lfPitchAndFamily & 3) != FIXED_PITCH || font->lfFaceName[0] == L'@') return 1;
  if (search->Wanted != nullptr && _wcsicmp(font->lfFaceName, search->Wanted) == 0) search->Found = true;
  if (search->AnyFixed[0] == 0) std::wcsncpy(search->AnyFixed, font->lfFaceName, LF_FACESIZE - 1);
  return 1;
}

// The face the grid is drawn in: the main one, else an installed monospace one.
void ChooseFace(HDC dc, wchar_t (&face)[LF_FACESIZE]) {
  // The main face is probed at a small size purely to find out whether it is installed.
  std::wcsncpy(face, kMainFace, LF_FACESIZE - 1);
  HFONT probe = MakeFont(-12, kMainFace);
  const bool installed = probe != nullptr && FaceIs(dc, probe, kMainFace);
  if (probe != nullptr) DeleteObject(probe);
  if (installed) return;
  LOGFONTW all{};
  all.lfCharSet = DEFAULT_CHARSET;
  FaceSearch search{nullptr, false, {}};
  for (const wchar_t* candidate : kFallbackFaces) {
    search.Wanted = candidate;
    EnumFontFamiliesExW(dc, &all, NoteFace, reinterpret_cast<LPARAM>(&search), 0);
    if (search.Found) {
      std::wcsncpy(face, candidate, LF_FACESIZE - 1);
      return;
    }
  }
  // When no candidate exists, any fixed-pitch face found during the searches is used. If none was
  // found, the main face name is kept.
  if (search.AnyFixed[0] != 0) std::wcsncpy(face, search.AnyFixed, LF_FACESIZE - 1);
}

// A 32-bit BI_RGB section whose pixels read as 0x00RRGGBB, so the code can write it directly
// through `pixels`.
HBITMAP MakePicture(HDC dc, int width, int height, uint32_t** pixels) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down: row y at y * width
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  *pixels = static_cast<uint32_t*>(bits);
  return bitmap;
}

void FillBackground(uint32_t* pixels, int width, int height) {
  for (int y = 0; y < height; ++y) {
    // Each row is a single grey from BackgroundGrey, repeated into R, G and B.
    const uint32_t grey = BackgroundGrey(y, height);
    const uint32_t pixel = grey << 16 | grey << 8 | grey;
    for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = pixel;
  }
}

// The client area exactly the grid's size, whatever the frame.
void SizeWindowToGrid(HWND window, int width, int height) {
  RECT frame{0, 0, width, height};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  // The frame is added to the wanted client size, and the window is resized without being moved or
  // activated.
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void DrawChartTexts(Renderer& r) {
  HGDIOBJ old = SelectObject(r.PictureDc, r.ChartFont);
  SetTextColor(r.PictureDc, ToColorRef(kWhite));
  for (const ChartText& text : r.ChartTexts) {
    // The anchor picks which point of the text sits at (X, Y). Each text is clipped to its own
    // chart's visible cells.
    UINT align = TA_LEFT | TA_TOP;
    if (text.Anchor == kAnchorTopRight) align = TA_RIGHT | TA_TOP;
    if (text.Anchor == kAnchorBottomRight) align = TA_RIGHT | TA_BOTTOM;
    if (text.Anchor == kAnchorBottomCentre) align = TA_CENTER | TA_BOTTOM;
    SetTextAlign(r.PictureDc, align);
    const RECT clip{text.ClipLeft, text.ClipTop, text.ClipRight, text.ClipBottom};
    ExtTextOutW(r.PictureDc, text.X, text.Y, ETO_CLIPPED, &clip, text.Text, static_cast<UINT>(std::wcslen(text.Text)),
                nullptr);
  }
  SetTextAlign(r.PictureDc, TA_LEFT | TA_TOP);
  SelectObject(r.PictureDc, old);
}

void DrawCell(Renderer& r, const CharGrid& grid, int index) {
  const int x = index % grid.Columns * r.CellWidth, y = index / grid.Columns * r.CellHeight;
  // Copying the cell from the background first erases the old character, which transparent text
  // drawing would otherwise leave behind.
  BitBlt(r.PictureDc, x, y, r.CellWidth, r.CellHeight, r.BackgroundDc, x, y, SRCCOPY);
  const wchar_t unit = static_cast<wchar_t>(grid.Text[index]);
  if (unit == L' ') return;
  // DrawText takes a single "&" for a prefix marker.
  const wchar_t text[3] = {unit, unit == L'&' ? L'&' : L'\0', L'\0'};
  RECT cell{x, y, x + r.CellWidth, y + r.CellHeight};
  SetTextColor(r.PictureDc, ToColorRef(grid.Colour[index]));
  DrawTextW(r.PictureDc, text, -1, &cell, DT_SINGLELINE | DT_NOCLIP | DT_LEFT | DT_TOP);
}

}  // namespace

// Returns false if the device context, fonts, DCs or bitmaps could not be made. ReleaseRenderer
// accepts a partly prepared Renderer because it skips any null member.
bool PrepareRenderer(Renderer& r, HWND window, CharGrid& grid) {
  HDC windowDc = GetDC(window);
  if (windowDc == nullptr) return false;
  wchar_t face[LF_FACESIZE] = {};
  ChooseFace(windowDc, face);
  // Points are converted to pixels at the screen's DPI. Example: 9 points at 96 DPI gives -12.
  r.MainFont = MakeFont(-kMainPoints * GetDeviceCaps(windowDc, LOGPIXELSY) / 72, face);
  r.ChartFont = MakeFont(-kChartFontPixels, face);
  SIZE w{};
  HGDIOBJ old = SelectObject(windowDc, r.MainFont);
  // The cell size is the extent of "W" in the main font, and is at least 1 so the divisions below
  // are safe.
  GetTextExtentPoint32W(windowDc, L"W", 1, &w);
  SelectObject(windowDc, old);
  r.CellWidth = w.cx > 0 ? w.cx : 1;
  r.CellHeight = w.cy > 0 ? w.cy : 1;

  SizeWindowToGrid(window, kGridColumns * r.CellWidth, kGridRows * r.CellHeight);
  RECT client{};
  // The client area is read back because the window may not get the requested size. The grid's
  // columns and rows come from what was actually granted.
  GetClientRect(window, &client);
  const int columns = client.right / r.CellWidth, rows = client.bottom / r.CellHeight;
  r.Width = columns * r.CellWidth;
  r.Height = rows * r.CellHeight;

  r.PictureDc = CreateCompatibleDC(windowDc);
  r.BackgroundDc = CreateCompatibleDC(windowDc);
  uint32_t* backgroundPixels = nullptr;
  r.Picture = MakePicture(windowDc, r.Width, r.Height, &r.PicturePixels);
  r.Background = MakePicture(windowDc, r.Width, r.Height, &backgroundPixels);
  ReleaseDC(window, windowDc);
  if (r.MainFont == nullptr || r.ChartFont == nullptr || r.PictureDc == nullptr || r.BackgroundDc == nullptr ||
      r.Picture == nullptr || r.Background == nullptr) {
    return false;
  }
  r.OldPicture = SelectObject(r.PictureDc, r.Picture);
  r.OldBackground = SelectObject(r.BackgroundDc, r.Background);
  // The background is filled once. The picture starts as a copy of it, and DrawCell copies cells
  // back from it.
  FillBackground(backgroundPixels, r.Width, r.Height);
  BitBlt(r.PictureDc, 0, 0, r.Width, r.Height, r.BackgroundDc, 0, 0, SRCCOPY);
  r.OldFont = SelectObject(r.PictureDc, r.MainFont);
  // Transparent text keeps the gradient showing between the strokes of each glyph.
  SetBkMode(r.PictureDc, TRANSPARENT);
  InitGrid(grid, columns, rows, r.CellWidth, r.CellHeight);
  return true;
}

void ReleaseRenderer(Renderer& r) {
  if (r.PictureDc != nullptr) {
    if (r.OldFont != nullptr) SelectObject(r.PictureDc, r.OldFont);
    if (r.OldPicture != nullptr) SelectObject(r.PictureDc, r.OldPicture);
    DeleteDC(r.PictureDc);
  }
  if (r.BackgroundDc != nullptr) {
    if (r.OldBackground != nullptr) SelectObject(r.BackgroundDc, r.OldBackground);
    DeleteDC(r.BackgroundDc);
  }
  for (HGDIOBJ object : {static_cast<HGDIOBJ>(r.Picture), static_cast<HGDIOBJ>(r.Background),
                         static_cast<HGDIOBJ>(r.MainFont), static_cast<HGDIOBJ>(r.ChartFont)}) {
    if (object != nullptr) DeleteObject(object);
  }
  // Resetting clears every handle, so the renderer can be prepared again.
  r = Renderer{};
}

void DrawApp(Renderer& r, HDC window, TestApp& app) {
  if (r.PictureDc == nullptr) return;
  CharGrid& grid = app.Grid;
  GdiFlush();  // the charts write the picture's pixels directly
  PixelImage picture{r.PicturePixels, r.Width, r.Height, r.Width};
  r.ChartTexts.clear();
  // The charts first write pixels and gather labels. Their labels go on next, then the changed
  // grid cells, and finally the whole picture is blitted to the window.
  RenderCharts(app.Charts, grid, picture, r.ChartTexts);
  DrawChartTexts(r);
  const int cells = grid.Columns * grid.Rows;
  for (int i = 0; i < cells; ++i) {
    // Only cells that the grid reports as changed are redrawn, and each is then marked as shown.
    if (!CellChanged(grid, i)) continue;
    DrawCell(r, grid, i);
    MarkCellShown(grid, i);
  }
  BitBlt(window, 0, 0, r.Width, r.Height, r.PictureDc, 0, 0, SRCCOPY);
}

}  // namespace kxapp
