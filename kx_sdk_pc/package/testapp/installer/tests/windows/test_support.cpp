/*
 * Implements the two helper roles that the test processes play, "watch" and "hold". PlayWatcher
 * loads the installer exports and registers ReportChange together with kWatchUserValue. It then
 * signals ready and blocks until the quit event, and ends with the result of unregistering. Each
 * callback writes one WatchReport into the shared mailbox and reports it, through the side stored
 * in g_watchSide. PlayHolder can load a library, open a titled window, or both, then signals ready
 * and pumps messages until quit.
 */
#include "test_support.h"

#include <cstring>
#include <cwchar>

namespace {

// ReportChange reaches the mailbox only through this pointer, so PlayWatcher must set it before
// registering the callback.
kxtest::HelperSide* g_watchSide = nullptr;

uint32_t ReportChange(uint32_t code, uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start,
                      uint32_t seconds, uint64_t userValue) {
  const WatchReport report{code, mode, duration, *start, seconds, userValue};
  // Each call overwrites the mailbox data, so the test reads one report per Report() signal.
  std::memcpy(g_watchSide->Mailbox().Data, &report, sizeof report);
  g_watchSide->Report();
  return 0;
}

int PlayWatcher(kxtest::HelperSide& side) {
  const InstallerExports api = LoadInstallerExports();
  // Distinct exit codes show the test which step failed: 100 for no module, 103 for registering
  // and 104 for waiting.
  if (api.Module == nullptr) return 100;
  g_watchSide = &side;
  if (api.RegisterChanges(ReportChange, kWatchUserValue) != KX_SDK_INSTALLER_OK) return 103;
  side.SignalReady();
  if (WaitForSingleObject(side.QuitEvent(), INFINITE) != WAIT_OBJECT_0) return 104;
  return static_cast<int>(api.UnregisterChanges());
}

LRESULT CALLBACK HolderWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}

int PlayHolder(kxtest::HelperSide& side) {
  if (side.Arguments().size() != 2) return 109;
  const std::wstring& library = side.Arguments()[0];
  const std::wstring& title = side.Arguments()[1];
  // "-" skips loading, so the holder can keep only a window.
  if (library != L"-" && LoadLibraryW(library.c_str()) == nullptr) return 110;
  HWND window = nullptr;
  if (title != L"-") {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = HolderWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KxInstallerTestHolder";
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, windowClass.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                             nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 111;
  }
  // Ready is signalled only once the library and window are in place, so the test never looks for
  // them too early.
  side.SignalReady();
  const HANDLE quit = side.QuitEvent();
  for (;;) {
    // Wakes with index 0 for the quit event and index 1 for queued messages; any other result ends
    // the helper with 113.
    const DWORD woken = MsgWaitForMultipleObjects(1, &quit, FALSE, INFINITE, QS_ALLINPUT);
    if (woken == WAIT_OBJECT_0) break;
    if (woken != WAIT_OBJECT_0 + 1) return 113;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  if (window != nullptr) DestroyWindow(window);
  return 0;
}

}  // namespace

const kxtest::HelperRole kWatchRole{L"watch", PlayWatcher};
const kxtest::HelperRole kHoldRole{L"hold", PlayHolder};
