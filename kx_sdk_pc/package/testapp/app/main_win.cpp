// Entry point of kx_sdk_api_lib_testapp_x64.exe: the test application's
// window. (Other processes use the program by loading it as a module and
// calling its exports; none of this runs then.)
#include <windows.h>

#include "app/app_win.h"
#include "app/test_app.h"

using namespace kxapp;

namespace {

constexpr wchar_t kWindowClass[] = L"WC_KX_ApiLib_TestApp";
constexpr int kIconResource = 107;
// The timer id is checked in WM_TIMER, so other timers fall through to DefWindowProcW.
constexpr UINT_PTR kTickTimer = 1;
// A 15 ms period gives about 66 ticks a second; timeBeginPeriod(1) in WinMain asks for 1 ms system
// timer resolution.
constexpr UINT kTickMs = 15;
constexpr wchar_t kQuestion[] =
    L"DO YOU WANT TO RESTRICT TO:\nONLY KORVEX SPECIFIC FEATURES?\n\n"
    L"  YES: Limit the SDK to additionnal functionnalities only.\n"
    L"  NO: Manage all functionnalities and devices.";

// The window thread's state (one window per process).
TestApp g_app;
Renderer g_renderer;
// The platform gets this context's address before the window exists; Owner is filled in once
// CreateWindowExW succeeds.
WinPlatformContext g_platformContext{};
AppPlatform g_platform{};

void Draw(HWND window) {
  // Each tick is drawn outside WM_PAINT through a window DC that is released after every frame.
  HDC dc = GetDC(window);
  if (dc == nullptr) return;
  DrawApp(g_renderer, dc, g_app);
  ReleaseDC(window, dc);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam != kTickTimer) break;
      RunTick(g_app);
      Draw(window);
      Sleep(1);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      DrawApp(g_renderer, dc, g_app);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_ERASEBKGND: return 1;  // the picture covers the window
    // The key code from wParam is passed on unchanged.
    case WM_KEYDOWN: PressKey(g_app, static_cast<uint32_t>(wParam)); return 0;
    case WM_DESTROY:
      // The timer stops first so that no tick runs during teardown, then the renderer is released
      // and the SDK exits before the quit message.
      KillTimer(window, kTickTimer);
      ReleaseRenderer(g_renderer);
      g_app.Sdk->Exit();
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterWindowClass(HINSTANCE instance) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
  windowClass.lpszClassName = kWindowClass;
  return RegisterClassExW(&windowClass) != 0;
}

int RunMessageLoop() {
  MSG message;
  for (;;) {
    // Polls instead of blocking in GetMessageW, sleeping 1 ms whenever the queue is empty.
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      Sleep(1);
      continue;
    }
    // WM_QUIT carries the code given to PostQuitMessage, which is 0 here.
    if (message.message == WM_QUIT) return static_cast<int>(message.wParam);
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  RegisterWindowClass(instance);
  timeBeginPeriod(1);
  g_platform = WinPlatform(&g_platformContext);
  char accessCode[128];
  ReadDisplayAccessCode(accessCode, sizeof accessCode);

  wchar_t title[128];
  wsprintfW(title, L"KX SDK: API-LIB Test App. (64-bit) - Ver.: 1.22 - 05/06/2021");
  // Cancel ends the program before the SDK starts; Yes passes true as the restrict flag and No
  // passes false.
  const int answer = MessageBoxW(nullptr, kQuestion, title, MB_YESNOCANCEL | MB_ICONQUESTION);
  if (answer == IDCANCEL) return 0;
  StartTestApp(g_app, ExportedSdk(), g_platform, answer == IDYES, accessCode);

  // A fixed 800 × 600 frame with caption, system menu and minimise box, but no resize or maximise.
  HWND window = CreateWindowExW(0, kWindowClass, g_app.Title, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                                CW_USEDEFAULT, CW_USEDEFAULT, 800, 600, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 0;
  g_platformContext.Owner = window;
  // If the renderer cannot be prepared for the window and grid, the window is destroyed and the
  // program exits before any tick.
  if (!PrepareRenderer(g_renderer, window, g_app.Grid)) {
    DestroyWindow(window);
    return 0;
  }
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  // Ticks start only once the window is shown; each WM_TIMER then runs RunTick and Draw.
  SetTimer(window, kTickTimer, kTickMs, nullptr);
  return RunMessageLoop();
}
