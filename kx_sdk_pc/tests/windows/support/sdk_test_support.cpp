#include "support/sdk_test_support.h"

#include <filesystem>
#include <fstream>

#include "sdklib/sim_journal_win.h"

namespace kxtest {

std::wstring BesideProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

std::wstring BuildOutput(const wchar_t* name) {
  const wchar_t program[] = L"kx_sdk_api_lib_testapp_x64.exe";
  const bool beside = GetFileAttributesW(BesideProgram(program).c_str()) != INVALID_FILE_ATTRIBUTES;
  // When the main program is not beside the test program, the test runs one folder below the
  // output folder.
  return BesideProgram(beside ? L"" : L"..\\") + name;
}

InstallerExports LoadInstallerExports() {
  InstallerExports api{};
  HMODULE module = LoadLibraryW(BuildOutput(L"kx_sdk_api_lib_testapp_x64.exe").c_str());
  if (module == nullptr) return api;
  api.Begin = Export<kx_sdk_installer_begin_fn>(module, "kx_sdk_installer_begin");
  api.End = Export<kx_sdk_installer_end_fn>(module, "kx_sdk_installer_end");
  api.QueryTimeout = Export<kx_sdk_installer_query_timeout_fn>(module, "kx_sdk_installer_query_timeout");
  api.CheckAccess = Export<kx_sdk_installer_check_access_fn>(module, "kx_sdk_installer_check_access");
  api.GetPidInfo = Export<kx_sdk_installer_get_pid_info_fn>(module, "kx_sdk_installer_get_pid_info");
  api.GetErrorStr = Export<kx_sdk_installer_get_error_str_fn>(module, "kx_sdk_installer_get_error_str");
  api.RegisterChanges = Export<kx_sdk_installer_register_changes_fn>(module, "kx_sdk_installer_register_changes");
  api.UnregisterChanges =
      Export<kx_sdk_installer_unregister_changes_fn>(module, "kx_sdk_installer_unregister_changes");
  // Module stays null unless all eight exports resolve.
  if (api.Begin && api.End && api.QueryTimeout && api.CheckAccess && api.GetPidInfo && api.GetErrorStr &&
      api.RegisterChanges && api.UnregisterChanges) {
    api.Module = module;
  }
  return api;
}

kx_sdk_installer_time UtcNowPlusSeconds(int64_t seconds) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks;
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  // Seconds times 10,000,000 gives 100 ns ticks, so 60 adds 600,000,000. A negative product
  // converts to a wrapped unsigned value and so subtracts.
  ticks.QuadPart += seconds * 10000000;
  FILETIME shifted{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME t;
  FileTimeToSystemTime(&shifted, &t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

LibraryCopy::LibraryCopy(const std::string& name, const std::string& ini) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id and name keep apart the folders of parallel test processes and of each copy.
  folder_ = std::wstring(temp) + L"kxsdk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::wstring(name.begin(), name.end());
  CreateDirectoryW(folder_.c_str(), nullptr);
  path_ = folder_ + L"\\kx_api_lib_x64.dll";
  ini_path_ = folder_ + L"\\kx_api_lib_x64.ini";
  std::ofstream config{std::filesystem::path(ini_path_)};
  config << "[library]\n" << ini;
  // Overwrites an earlier copy; ok needs both the copy and the configuration.
  ok_ = CopyFileW(BuildOutput(L"kx_api_lib_x64.dll").c_str(), path_.c_str(), FALSE) && config.good();
}

LibraryCopy::~LibraryCopy() {
  DeleteFileW(path_.c_str());
  DeleteFileW(ini_path_.c_str());
  // The deletes fail while the copy is mapped, and RemoveDirectoryW then leaves the non-empty
  // folder.
  RemoveDirectoryW(folder_.c_str());
}

int64_t LibraryControl(HMODULE library, uint32_t control, uint64_t argument) {
  auto fn = Export<int64_t (*)(uint32_t, uint64_t)>(library, "kxsim_control");
  // Gives -1 when the library has no such export.
  return fn != nullptr ? fn(control, argument) : -1;
}

uint32_t LibraryQuery(HMODULE library, uint32_t query, uint32_t key, void* buffer, uint32_t capacity) {
  auto fn = Export<uint32_t (*)(uint32_t, uint32_t, void*, uint32_t)>(library, "kxsim_query");
  // Gives 0 when the export is missing.
  return fn != nullptr ? fn(query, key, buffer, capacity) : 0;
}

kxsim::SimJournal& Journal() {
  // Opened once, on the first call, for the whole process.
  static kxsim::SimJournal* journal = kxsim::OpenProcessJournal();
  return *journal;
}

uint64_t JournalMark() { return Journal().written.load(); }

std::vector<kxsim::JournalEntry> JournalSince(uint64_t mark) {
  std::vector<kxsim::JournalEntry> entries;
  const uint64_t end = Journal().written.load();
  // Slot n % kJournalCapacity holds entry n. End is read once, so entries written later wait for
  // the next call.
  for (uint64_t n = mark; n < end; ++n) entries.push_back(Journal().entries[n % kxsim::kJournalCapacity]);
  return entries;
}

bool BlockReleased(uint64_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info, sizeof info) == 0) return false;
  // A failed query, as for an address outside the process's range, reports not released.
  return info.State == MEM_FREE;
}

bool InModule(HMODULE module, uint64_t address) {
  HMODULE owner = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &owner);
  // When no module holds the address, owner stays null; the lookup adds no reference.
  return owner == module;
}

}  // namespace kxtest
