// The exported process functions: which processes hold the SDK library, and
// what a process is (main module, its file and version, its first window).
#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "common/mapped_module.h"
#include "installer/kx_sdk_installer.h"
#include "common/library_files.h"

namespace {

constexpr DWORD kProcessAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
constexpr DWORD kPathUnits = 1024;  // module paths compared; longer ones are cut by the system

// The process list handed out by check_access: u32 count, then up to 1023
// process ids. Shared by all callers of the process; valid until the next
// call.
constexpr DWORD kProcessListCapacity = 1023;
uint32_t g_processList[1 + kProcessListCapacity];

// A process-heap block; no C runtime involved, as these functions also run in
// processes that only mapped this executable.
template <typename T>
struct HeapArray {
  T* Items = nullptr;
  DWORD Count = 0;

  bool Resize(DWORD count) {
    Free();
    Items = static_cast<T*>(HeapAlloc(GetProcessHeap(), 0, sizeof(T) * count));
    Count = Items != nullptr ? count : 0;
    return Items != nullptr;
  }
  void Free() {
    if (Items != nullptr) HeapFree(GetProcessHeap(), 0, Items);
    Items = nullptr;
    Count = 0;
  }
  ~HeapArray() { Free(); }
};

// All process ids, the buffer grown until the list fits.
bool EnumerateProcesses(HeapArray<DWORD>& ids) {
  for (DWORD capacity = 1024; capacity <= (1u << 22); capacity *= 2) {
    if (!ids.Resize(capacity)) return false;
    DWORD bytes = 0;
    if (!K32EnumProcesses(ids.Items, capacity * sizeof(DWORD), &bytes)) return false;
    if (bytes < capacity * sizeof(DWORD)) {
      ids.Count = bytes / sizeof(DWORD);
      return true;
    }
  }
  return false;
}

// All modules of a process, 32-bit modules of a WOW64 process included.
bool EnumerateModules(HANDLE process, HeapArray<HMODULE>& modules) {
  DWORD capacity = 1024;
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!modules.Resize(capacity)) return false;
    DWORD needed = 0;
    if (!K32EnumProcessModulesEx(process, modules.Items, capacity * sizeof(HMODULE), &needed, LIST_MODULES_ALL)) {
      return false;
    }
    const DWORD count = needed / sizeof(HMODULE);
    if (count <= capacity) {
      modules.Count = count;
      return true;
    }
    capacity = count + 64;  // modules loaded meanwhile get some room
  }
  return false;
}

bool SamePathIgnoringCase(const wchar_t* a, const wchar_t* b) {
  return a[0] != L'\0' && CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

bool ProcessHoldsLibrary(DWORD processId, const wchar_t* path32, const wchar_t* path64) {
  HANDLE process = OpenProcess(kProcessAccess, FALSE, processId);
  if (process == nullptr) return false;  // processes we may not open are left out
  bool holds = false;
  HeapArray<HMODULE> modules;
  if (EnumerateModules(process, modules)) {
    wchar_t modulePath[kPathUnits];
    for (DWORD i = 0; i < modules.Count && !holds; ++i) {
      if (K32GetModuleFileNameExW(process, modules.Items[i], modulePath, kPathUnits) == 0) continue;
      holds = SamePathIgnoringCase(path32, modulePath) || SamePathIgnoringCase(path64, modulePath);
    }
  }
  CloseHandle(process);
  return holds;
}

struct WindowSearch {
  DWORD ProcessId;
  HWND Window;
};

BOOL CALLBACK FindFirstWindowOfProcess(HWND window, LPARAM param) {
  WindowSearch* search = reinterpret_cast<WindowSearch*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->ProcessId) return TRUE;
  search->Window = window;
  return FALSE;
}

void CopyFixedVersion(const wchar_t* path, kx_sdk_installer_pid_info& info) {
  VS_FIXEDFILEINFO fixed;
  if (ReadFixedFileInfo(path, &fixed)) std::memcpy(info.fixed_file_info, &fixed, sizeof fixed);
}

void CopyFileInformation(const wchar_t* path, kx_sdk_installer_pid_info& info) {
  // Shared with everyone, so that the description never stands in the way of
  // an installer replacing the file.
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION fileInfo;
  if (GetFileInformationByHandle(file, &fileInfo)) std::memcpy(info.file_information, &fileInfo, sizeof fileInfo);
  CloseHandle(file);
}

static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == sizeof(kx_sdk_installer_pid_info::file_information));
static_assert(sizeof(VS_FIXEDFILEINFO) == sizeof(kx_sdk_installer_pid_info::fixed_file_info));
static_assert(sizeof(wchar_t) == sizeof(uint16_t));

}  // namespace

extern "C" {

KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_check_access(const wchar_t* library_path_32,
                                                            const wchar_t* library_path_64,
                                                            uint64_t* list_address) {
  if (!PrepareMappedModule()) return KX_SDK_INSTALLER_FAIL;
  std::memset(g_processList, 0, sizeof g_processList);
  if (list_address != nullptr) *list_address = 0;

  wchar_t registered64[kPathUnits];
  wchar_t registered32[kPathUnits];
  const wchar_t* path64 = library_path_64;
  const wchar_t* path32 = library_path_32;
  if (path64 == nullptr) {
    ReadRegisteredLibraryPath(KEY_WOW64_64KEY, registered64, kPathUnits);
    path64 = registered64;
  }
  if (path32 == nullptr) {
    ReadRegisteredLibraryPath(KEY_WOW64_32KEY, registered32, kPathUnits);
    path32 = registered32;
  }

  HeapArray<DWORD> processes;
  if (!EnumerateProcesses(processes)) return KX_SDK_INSTALLER_FAIL;
  uint32_t count = 0;
  for (DWORD i = 0; i < processes.Count && count < kProcessListCapacity; ++i) {
    if (ProcessHoldsLibrary(processes.Items[i], path32, path64)) g_processList[1 + count++] = processes.Items[i];
  }
  g_processList[0] = count;
  if (count == 0) return KX_SDK_INSTALLER_OK;
  if (list_address != nullptr) *list_address = reinterpret_cast<uintptr_t>(g_processList);
  return KX_SDK_INSTALLER_LIBRARY_IN_USE;
}

KX_SDK_INSTALLER_API uint32_t kx_sdk_installer_get_pid_info(uint32_t process_id, kx_sdk_installer_pid_info* info,
                                                            uint32_t size) {
  if (!PrepareMappedModule()) return KX_SDK_INSTALLER_FAIL;
  if (info == nullptr || size != sizeof(kx_sdk_installer_pid_info)) return KX_SDK_INSTALLER_INVALID_ARGUMENTS;
  std::memset(info, 0, sizeof *info);
  info->process_id = process_id;

  HANDLE process = OpenProcess(kProcessAccess, FALSE, process_id);
  if (process == nullptr) return KX_SDK_INSTALLER_FAIL;
  HMODULE mainModule = nullptr;
  DWORD needed = 0;
  wchar_t* path = reinterpret_cast<wchar_t*>(info->module_path);
  const DWORD pathUnits = sizeof(info->module_path) / sizeof(info->module_path[0]);
  const bool named = K32EnumProcessModules(process, &mainModule, sizeof mainModule, &needed) && needed != 0 &&
                     K32GetModuleFileNameExW(process, mainModule, path, pathUnits) != 0;
  CloseHandle(process);
  if (!named) {
    std::memset(info->module_path, 0, sizeof info->module_path);
    return KX_SDK_INSTALLER_FAIL;
  }
  path[pathUnits - 1] = L'\0';

  CopyFixedVersion(path, *info);
  CopyFileInformation(path, *info);

  WindowSearch search{process_id, nullptr};
  EnumWindows(FindFirstWindowOfProcess, reinterpret_cast<LPARAM>(&search));
  if (search.Window != nullptr) {
    info->window = reinterpret_cast<uintptr_t>(search.Window);
    const int titleUnits = sizeof(info->window_title) / sizeof(info->window_title[0]);
    GetWindowTextW(search.Window, reinterpret_cast<wchar_t*>(info->window_title), titleUnits);
  }
  return KX_SDK_INSTALLER_OK;
}

}  // extern "C"
