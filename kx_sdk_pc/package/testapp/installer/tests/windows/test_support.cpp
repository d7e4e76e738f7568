#include "test_support.h"

#include <cwchar>

#include "common/program_constants.h"

namespace {

HANDLE OpenPeerEvent(const std::wstring& tag, const wchar_t* suffix) {
  return CreateEventW(nullptr, FALSE, FALSE, PeerObjectName(tag, suffix).c_str());
}

// Peer commands. Each one maps the program itself, like any client would.

int PeerBegin(wchar_t** args) {
  const InstallerExports api = LoadInstallerExports();
  if (api.Module == nullptr) return 100;
  const kx_sdk_installer_time start{static_cast<uint16_t>(_wtoi(args[2])), static_cast<uint16_t>(_wtoi(args[3])),
                                    static_cast<uint16_t>(_wtoi(args[4])), static_cast<uint16_t>(_wtoi(args[5])),
                                    static_cast<uint16_t>(_wtoi(args[6])), static_cast<uint16_t>(_wtoi(args[7])),
                                    static_cast<uint16_t>(_wtoi(args[8]))};
  return static_cast<int>(api.Begin(_wtoi(args[0]), _wtoi(args[1]), &start));
}

WatchReport* g_report = nullptr;
HANDLE g_reportEvent = nullptr;

uint32_t ReportChange(uint32_t code, uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start,
                      uint32_t seconds, uint64_t userValue) {
  g_report->Code = code;
  g_report->Mode = mode;
  g_report->Duration = duration;
  g_report->Start = *start;
  g_report->Seconds = seconds;
  g_report->UserValue = userValue;
  InterlockedIncrement(&g_report->Sequence);
  SetEvent(g_reportEvent);
  return 0;
}

// Registers a watcher, reports every change through shared memory, and ends
// with the result of unregistering when told to quit.
int PeerWatch(const std::wstring& tag) {
  const InstallerExports api = LoadInstallerExports();
  if (api.Module == nullptr) return 100;
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(WatchReport),
                                      PeerObjectName(tag, L"report").c_str());
  if (mapping == nullptr) return 101;
  g_report = static_cast<WatchReport*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(WatchReport)));
  g_reportEvent = OpenPeerEvent(tag, L"changed");
  HANDLE quit = OpenPeerEvent(tag, L"quit");
  HANDLE ready = OpenPeerEvent(tag, L"ready");
  if (g_report == nullptr || g_reportEvent == nullptr || quit == nullptr || ready == nullptr) return 102;
  if (api.RegisterChanges(ReportChange, 0x1122334455667788ull) != KX_SDK_INSTALLER_OK) return 103;
  SetEvent(ready);
  if (WaitForSingleObject(quit, INFINITE) != WAIT_OBJECT_0) return 104;
  return static_cast<int>(api.UnregisterChanges());
}

LRESULT CALLBACK PeerWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  return DefWindowProcW(window, message, w, l);
}

// Loads a library (unless "-"), opens a window titled as asked (unless "-"),
// and stays until told to quit.
int PeerHold(const std::wstring& tag, const wchar_t* libraryPath, const wchar_t* title) {
  if (std::wcscmp(libraryPath, L"-") != 0 && LoadLibraryW(libraryPath) == nullptr) return 110;
  HWND window = nullptr;
  if (std::wcscmp(title, L"-") != 0) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PeerWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KxInstallerTestPeer";
    RegisterClassW(&windowClass);
    window = CreateWindowExW(0, windowClass.lpszClassName, title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                             nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) return 111;
  }
  HANDLE quit = OpenPeerEvent(tag, L"quit");
  HANDLE ready = OpenPeerEvent(tag, L"ready");
  if (quit == nullptr || ready == nullptr) return 112;
  SetEvent(ready);
  for (;;) {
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

bool WriteRawInstallCode(const void* data, DWORD size, DWORD type) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kx::kInstallCodeKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool written = RegSetValueExW(key, kx::kInstallCodeValueName, 0, type, static_cast<const BYTE*>(data),
                                      size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

std::vector<std::uint8_t> ReadRawInstallCode(REGSAM view) {
  std::vector<std::uint8_t> bytes(64);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kx::kInstallCodeKeyPath, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return {};
  DWORD size = static_cast<DWORD>(bytes.size());
  const LSTATUS read = RegQueryValueExW(key, kx::kInstallCodeValueName, nullptr, nullptr, bytes.data(), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return {};
  bytes.resize(size);
  return bytes;
}

void DeleteInstallKey() {
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kx::kInstallCodeKeyPath, KEY_WOW64_32KEY, 0);
}

std::wstring PeerObjectName(const std::wstring& tag, const wchar_t* suffix) {
  return L"Local\\kx_installer_test_" + tag + L"_" + suffix;
}

PeerProcess StartPeer(const std::wstring& arguments) {
  static LONG counter = 0;
  PeerProcess peer;
  peer.Tag = std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(InterlockedIncrement(&counter));
  peer.Ready = OpenPeerEvent(peer.Tag, L"ready");
  peer.Quit = OpenPeerEvent(peer.Tag, L"quit");
  peer.Changed = OpenPeerEvent(peer.Tag, L"changed");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --peer " + peer.Tag + L" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created)) {
    CloseHandle(created.hThread);
    peer.Process = created.hProcess;
    peer.ProcessId = created.dwProcessId;
  }
  return peer;
}

PeerProcess StartBeginPeer(std::uint32_t mode, std::uint32_t duration, const kx_sdk_installer_time& start) {
  std::wstring arguments = L"begin";
  for (const unsigned value : {mode, duration, unsigned{start.year}, unsigned{start.month}, unsigned{start.day},
                               unsigned{start.hour}, unsigned{start.minute}, unsigned{start.second},
                               unsigned{start.millisecond}}) {
    arguments += L" " + std::to_wstring(value);
  }
  return StartPeer(arguments);
}

bool WaitPeerEvent(const PeerProcess& peer, HANDLE event, DWORD timeoutMs) {
  // A peer that ends early must not keep the test waiting for the time-out.
  const HANDLE handles[2] = {event, peer.Process};
  return WaitForMultipleObjects(2, handles, FALSE, timeoutMs) == WAIT_OBJECT_0;
}

DWORD FinishPeer(PeerProcess& peer) {
  DWORD exitCode = ~0u;
  if (peer.Process != nullptr) {
    SetEvent(peer.Quit);
    if (WaitForSingleObject(peer.Process, kFailureTimeoutMs) == WAIT_OBJECT_0) {
      GetExitCodeProcess(peer.Process, &exitCode);
    } else {
      TerminateProcess(peer.Process, ~0u);
    }
    CloseHandle(peer.Process);
  }
  for (HANDLE event : {peer.Ready, peer.Quit, peer.Changed}) {
    if (event != nullptr) CloseHandle(event);
  }
  peer = PeerProcess{};
  return exitCode;
}

bool RunPeerIfAsked(int argc, wchar_t** argv, int& exitCode) {
  if (argc < 4 || std::wcscmp(argv[1], L"--peer") != 0) return false;
  const std::wstring tag = argv[2];
  const std::wstring command = argv[3];
  exitCode = 99;
  if (command == L"begin" && argc == 13) exitCode = PeerBegin(argv + 4);
  if (command == L"watch") exitCode = PeerWatch(tag);
  if (command == L"hold" && argc == 6) exitCode = PeerHold(tag, argv[4], argv[5]);
  return true;
}
