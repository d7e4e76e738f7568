// The program as a user runs it, under Wine on a virtual display: the
// start-up question answered through its window, the test window found
// without sleeping a fixed time, pages switched with keys, and what the
// window shows read back from the screen's pixels at known cells.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kBaseTitle[] = L"KX SDK: API-LIB Test App. (64-bit) - Ver.: 1.22 - 05/06/2021";
constexpr wchar_t kRestrictedSuffix[] = L" [ONLY_KORVEX_SPECIFIC_FEATURES]";
constexpr wchar_t kWindowClass[] = L"WC_KX_ApiLib_TestApp";
constexpr int kColumns = 113, kRows = 47;
constexpr DWORD kFailureTimeoutMs = 60000;  // reached only when something is wrong

// Colours of the grid, RGB.
constexpr uint32_t kGreen = 0x00A000, kBrightGreen = 0x30FF30, kYellow = 0xE0E000, kWhite = 0xFFFFFF,
                   kLightGrey = 0xC0C0C0, kOlive = 0x909000;

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs = kFailureTimeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

std::wstring ProgramPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L'\\'));  // this test's folder
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"kx_sdk_api_lib_testapp_x64.exe";
}

std::wstring WindowText(HWND window) {
  wchar_t text[512] = {};
  GetWindowTextW(window, text, 512);
  return text;
}

// The client area's pixels as the screen shows them, 0x00RRGGBB.
struct Capture {
  std::vector<uint32_t> Pixels;
  int Width = 0, Height = 0;
  uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x] & 0xFFFFFF; }
};

Capture CaptureClient(HWND window) {
  Capture c;
  RECT client{};
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  c.Width = client.right;
  c.Height = client.bottom;
  if (c.Width <= 0 || c.Height <= 0) return c;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = c.Width;
  info.bmiHeader.biHeight = -c.Height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, c.Width, c.Height, screen, origin.x, origin.y, SRCCOPY);
  GdiFlush();
  const auto* p = static_cast<const uint32_t*>(bits);
  c.Pixels.assign(p, p + static_cast<size_t>(c.Width) * c.Height);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return c;
}

int Distance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int shift = 0; shift < 24; shift += 8) d += std::abs(static_cast<int>(a >> shift & 0xFF) - static_cast<int>(b >> shift & 0xFF));
  return d;
}

// Pixels of a cell drawn in (nearly) `colour`: the strokes of a character;
// none for a space on the grey background.
int InkInCell(const Capture& c, int cellWidth, int cellHeight, int column, int row, uint32_t colour) {
  int ink = 0;
  for (int y = row * cellHeight; y < (row + 1) * cellHeight && y < c.Height; ++y) {
    for (int x = column * cellWidth; x < (column + 1) * cellWidth && x < c.Width; ++x) {
      if (Distance(c.At(x, y), colour) < 48) ++ink;
    }
  }
  return ink;
}

class AppWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (process.hProcess == nullptr) return;
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }

  void Launch() {
    const std::wstring path = ProgramPath();
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &process))
        << "cannot start " << std::string(path.begin(), path.end());
  }

  // The start-up question, answered with one of its buttons.
  void Answer(int button) {
    HWND question = nullptr;
    ASSERT_TRUE(WaitFor([&] {
      question = FindWindowW(L"#32770", kBaseTitle);
      return question != nullptr && IsWindowVisible(question) && GetDlgItem(question, button) != nullptr;
    })) << "no start-up question";
    bool asked = false;
    for (HWND child = GetWindow(question, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
      asked = asked || WindowText(child).rfind(L"DO YOU WANT TO RESTRICT TO:\nONLY KORVEX SPECIFIC FEATURES?", 0) == 0;
    }
    EXPECT_TRUE(asked) << "the question's text";
    PostMessageW(question, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(question, button)));
  }

  void FindWindowAndGrid() {
    ASSERT_TRUE(WaitFor([&] {
      window = FindWindowW(kWindowClass, nullptr);
      return window != nullptr && IsWindowVisible(window);
    })) << "no test window";
    RECT client{};
    ASSERT_TRUE(WaitFor([&] {
      GetClientRect(window, &client);
      return client.right % kColumns == 0 && client.bottom % kRows == 0 && client.right > 0;
    })) << "client area " << client.right << " x " << client.bottom << " is not a grid of 113 x 47 cells";
    cellWidth = client.right / kColumns;
    cellHeight = client.bottom / kRows;
    EXPECT_GE(cellWidth, 5);
    EXPECT_GT(cellHeight, cellWidth) << "a character cell is higher than wide";
  }

  // Which pixels of a cell differ from the background (the same for every
  // cell of a pixel row; column 112 never holds a character).
  std::vector<bool> Shape(const Capture& c, int column, int row) const {
    std::vector<bool> shape;
    for (int y = row * cellHeight; y < (row + 1) * cellHeight; ++y) {
      const uint32_t background = c.At(112 * cellWidth + cellWidth / 2, y);
      for (int x = column * cellWidth; x < (column + 1) * cellWidth; ++x) {
        shape.push_back(Distance(c.At(x, y), background) > 60);
      }
    }
    return shape;
  }

  // True when `text` reads at (column, row): each character as ink of
  // `colour`, each space as none, and the same shape wherever the text has the
  // same character and a different one wherever it has another (so "OK" is
  // not taken for "NO", whatever the font).
  bool Shows(const Capture& c, int column, int row, const std::wstring& text, uint32_t colour) const {
    std::vector<std::vector<bool>> shapes;
    for (size_t i = 0; i < text.size(); ++i) {
      const int at = column + static_cast<int>(i);
      const int ink = InkInCell(c, cellWidth, cellHeight, at, row, colour);
      if (text[i] == L' ' ? ink != 0 : ink < 2) return false;
      shapes.push_back(Shape(c, at, row));
    }
    for (size_t i = 0; i < text.size(); ++i) {
      for (size_t j = i + 1; j < text.size(); ++j) {
        if (text[i] == L' ' || text[j] == L' ') continue;
        if ((text[i] == text[j]) != (shapes[i] == shapes[j])) return false;
      }
    }
    return true;
  }
  struct Cells {
    int Column, Row;
    std::wstring Text;
    uint32_t Colour;
  };
  // Waits until the window shows every one of `cells`.
  bool WaitForCells(const std::vector<Cells>& cells) {
    return WaitFor([&] {
      const Capture c = CaptureClient(window);
      if (c.Width == 0) return false;
      for (const Cells& cell : cells) {
        if (!Shows(c, cell.Column, cell.Row, cell.Text, cell.Colour)) return false;
      }
      return true;
    });
  }
  void PressKey(WPARAM key) { PostMessageW(window, WM_KEYDOWN, key, 1); }

  void Close() {
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, kFailureTimeoutMs), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    EXPECT_EQ(code, 0u);
  }

  PROCESS_INFORMATION process{};
  HWND window = nullptr;
  int cellWidth = 0, cellHeight = 0;
};

TEST_F(AppWindowTest, ShowsEveryPageWithTheStatusOfTheSdk) {
  Launch();
  Answer(IDNO);
  FindWindowAndGrid();
  EXPECT_EQ(WindowText(window), kBaseTitle);
  // The library beside the program answers: the status line and the device
  // the window opened.
  ASSERT_TRUE(WaitForCells({
      {0, 2, std::wstring(112, L'=') + L" ", kLightGrey},
      {6, 5, L"F1:", kYellow},
      {23, 5, L"F2:", kOlive},
      {3, 40, L"SDK STATUS: OK", kGreen},
      {3, 42, L"Device: Korvex GT Pro Wheel Base", kGreen},
      {3, 9, L"-> 1. \"Korvex GT Pro Wheel Base\" <-", kBrightGreen},
  })) << "Devices page";

  struct Page {
    WPARAM Key;
    int TabColumn;
    std::vector<Cells> Shown;
  };
  const Page pages[] = {
      {VK_F2, 23, {{3, 7, L"DEVICE:", kBrightGreen}, {20, 8, L"KORVEX", kLightGrey}}},
      {VK_F3, 40, {{6, 8, L"PROPERTIES", kLightGrey}, {6, 10, L"Rotation Range", kBrightGreen},
                   {3, 40, L"SDK STATUS: OK", kGreen}}},
      {VK_F4, 57, {{3, 8, L"FORCE-FEEDBACK EFFECTS:", kWhite}, {3, 40, L"SDK STATUS: OK", kGreen}}},
      {VK_F5, 74, {{3, 7, L"BASIC PARAMETERS", kWhite}, {98, 37, L"[1/2]", kWhite},
                   {3, 40, L"SDK STATUS: OK", kGreen}}},
  };
  for (const Page& page : pages) {
    PressKey(page.Key);
    std::vector<Cells> cells = page.Shown;
    cells.push_back({page.TabColumn, 5, L"F" + std::to_wstring(page.TabColumn / 17 + 1) + L":", kYellow});
    cells.push_back({6, 5, L"F1:", kOlive});
    EXPECT_TRUE(WaitForCells(cells)) << "page of key " << page.Key - VK_F1 + 1;
  }
  PressKey(VK_RIGHT);
  EXPECT_TRUE(WaitForCells({{3, 7, L"CAR PARAMETERS (2/2)", kWhite}, {98, 37, L"[2/2]", kWhite}}));
  Close();
}

TEST_F(AppWindowTest, RestrictedModeShowsInTheTitle) {
  Launch();
  Answer(IDYES);
  FindWindowAndGrid();
  EXPECT_EQ(WindowText(window), std::wstring(kBaseTitle) + kRestrictedSuffix);
  // The header shows the base title only.
  EXPECT_TRUE(WaitForCells({{1, 1, L"KX SDK: API-LIB Test App.", kLightGrey}, {3, 40, L"SDK STATUS: OK", kGreen}}));
  Close();
}

TEST_F(AppWindowTest, CancelEndsTheProgramWithoutAWindow) {
  Launch();
  Answer(IDCANCEL);
  ASSERT_EQ(WaitForSingleObject(process.hProcess, kFailureTimeoutMs), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
}

}  // namespace
