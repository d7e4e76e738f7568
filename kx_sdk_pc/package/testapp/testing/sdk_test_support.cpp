#include "testing/sdk_test_support.h"

#include <cstdio>
#include <cstring>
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
  // Module is set only when all eight exports were found, so callers need to test only Module.
  if (api.Begin && api.End && api.QueryTimeout && api.CheckAccess && api.GetPidInfo && api.GetErrorStr &&
      api.RegisterChanges && api.UnregisterChanges) {
    api.Module = module;
  }
  return api;
}

uint64_t UtcTicksNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
}

kx_sdk_installer_time UtcTimeAt(uint64_t ticks) {
  const FILETIME at{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME t;
  FileTimeToSystemTime(&at, &t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

kx_sdk_installer_time UtcNowPlusSeconds(int64_t seconds) {
  // One second is 10,000,000 ticks of 100 ns, so 90 gives 900,000,000. A negative product wraps on
  // the cast, and the unsigned addition then subtracts.
  return UtcTimeAt(UtcTicksNow() + static_cast<uint64_t>(seconds * 10000000));
}

LibraryCopy::LibraryCopy(const std::string& name, const std::string& ini) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // The process id and name keep apart the copies of concurrent test processes and of one test;
  // GetTempPathW's result already ends with a backslash.
  folder_ = std::wstring(temp) + L"kxsdk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::wstring(name.begin(), name.end());
  CreateDirectoryW(folder_.c_str(), nullptr);
  path_ = folder_ + L"\\kx_api_lib_x64.dll";
  iniPath_ = folder_ + L"\\kx_api_lib_x64.ini";
  std::ofstream config{std::filesystem::path(iniPath_)};
  config << "[library]\n" << ini;
  // With FALSE, CopyFileW overwrites a copy left in the folder; Ok needs both the copy and a good
  // configuration stream.
  ok_ = CopyFileW(BuildOutput(L"kx_api_lib_x64.dll").c_str(), path_.c_str(), FALSE) && config.good();
}

LibraryCopy::~LibraryCopy() {
  DeleteFileW(path_.c_str());
  DeleteFileW(iniPath_.c_str());
  // RemoveDirectoryW removes only an empty folder, so the folder stays while either file does, for
  // example while the copy is still mapped.
  RemoveDirectoryW(folder_.c_str());
}

namespace {

bool ParseVersion(const std::string& text, uint32_t (&parts)[4]) {
  // Needs all four dotted unsigned parts, so "1.2.3" returns false.
  return std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]) == 4;
}

// Rewrites the fixed file version of the version resource in a module's bytes.
bool PatchFileVersion(std::vector<char>& bytes, const uint32_t (&parts)[4]) {
  const char signature[4] = {'\xBD', '\x04', '\xEF', '\xFE'};  // 0xFEEF04BD, little-endian
  // Steps through 4-byte-aligned offsets where a whole VS_FIXEDFILEINFO still fits, and rewrites
  // only the first match.
  for (size_t at = 0; at + sizeof(VS_FIXEDFILEINFO) <= bytes.size(); at += 4) {
    if (std::memcmp(&bytes[at], signature, 4) != 0) continue;
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, &bytes[at], sizeof info);
    info.dwFileVersionMS = info.dwProductVersionMS = parts[0] << 16 | parts[1];
    info.dwFileVersionLS = info.dwProductVersionLS = parts[2] << 16 | parts[3];
    std::memcpy(&bytes[at], &info, sizeof info);
    return true;
  }
  return false;
}

}  // namespace

std::wstring WriteLibraryFile(const std::wstring& folder, const std::string& version, const std::string& ini,
                              const std::wstring& source) {
  std::ifstream in{std::filesystem::path(source.empty() ? BuildOutput(L"kx_api_lib_x64.dll") : source),
                   std::ios::binary};
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  uint32_t parts[4];
  // A missing or empty source yields no bytes. A version, when given, must parse and must find the
  // version resource; otherwise nothing is written.
  if (bytes.empty() || (!version.empty() && (!ParseVersion(version, parts) || !PatchFileVersion(bytes, parts)))) {
    return L"";
  }
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring path = folder + L"\\kx_api_lib_x64.dll";
  const std::wstring iniPath = folder + L"\\kx_api_lib_x64.ini";
  // Any earlier configuration is removed first, so an empty ini leaves the library with none.
  DeleteFileW(iniPath.c_str());
  if (!ini.empty()) {
    std::ofstream config{std::filesystem::path(iniPath)};
    config << "[library]\n" << ini;
    if (!config.good()) return L"";
  }
  std::ofstream out{std::filesystem::path(path), std::ios::binary | std::ios::trunc};
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The library is rewritten from scratch; a write that fails, as while that file is mapped, gives
  // an empty path.
  return out.good() ? path : L"";
}

void RemoveLibraryFile(const std::wstring& folder) {
  DeleteFileW((folder + L"\\kx_api_lib_x64.dll").c_str());
  DeleteFileW((folder + L"\\kx_api_lib_x64.ini").c_str());
}

uint32_t VersionWord(const std::string& version) {
  uint32_t parts[4] = {};
  ParseVersion(version, parts);
  return (parts[0] & 0xFF) << 24 | (parts[1] & 0xFF) << 16 | (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF);
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  static const HANDLE changed = kxsim::OpenJournalChangedEvent();
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    // The condition is tested before the deadline, so even a zero timeout tests it once.
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    // Returns on the journal's change event or after 5 ms, whichever comes first.
    WaitForSingleObject(changed, 5);
  }
}

// ---- the installer process ----

namespace {

enum InstallerCommand : uint32_t { kBegin = 1, kEnd = 2 };

// Sent byte for byte to the helper, so the start travels by value, with a flag in place of a
// pointer.
struct BeginCommand {
  uint32_t Mode;
  uint32_t Duration;
  uint32_t HasStart;
  kx_sdk_installer_time Start;
};

int PlayInstaller(HelperSide& side) {
  const InstallerExports api = LoadInstallerExports();
  if (api.Module == nullptr) return 100;
  // Any command other than kEnd is read as a BeginCommand from data.
  side.ServeCommands([&](uint32_t command, const uint8_t* data) -> uint32_t {
    if (command == kEnd) return api.End();
    BeginCommand begin;
    std::memcpy(&begin, data, sizeof begin);
    return api.Begin(begin.Mode, begin.Duration, begin.HasStart != 0 ? &begin.Start : nullptr);
  });
  return 0;
}

}  // namespace

const HelperRole kInstallerRole{L"installer", PlayInstaller};

uint32_t InstallerProcess::Begin(uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start) {
  const BeginCommand begin{mode, duration, start != nullptr ? 1u : 0u,
                           start != nullptr ? *start : kx_sdk_installer_time{}};
  return helper_.Call(kBegin, &begin, sizeof begin);
}

uint32_t InstallerProcess::End() { return helper_.Call(kEnd); }

int64_t LibraryControl(HMODULE library, uint32_t control, uint64_t argument) {
  auto fn = Export<int64_t (*)(uint32_t, uint64_t)>(library, "kxsim_control");
  // Gives -1 when the copy has no kxsim_control export; LibraryQuery gives 0 in the same case.
  return fn != nullptr ? fn(control, argument) : -1;
}

uint32_t LibraryQuery(HMODULE library, uint32_t query, uint32_t key, void* buffer, uint32_t capacity) {
  auto fn = Export<uint32_t (*)(uint32_t, uint32_t, void*, uint32_t)>(library, "kxsim_query");
  return fn != nullptr ? fn(query, key, buffer, capacity) : 0;
}

kxsim::SimJournal& Journal() {
  static kxsim::SimJournal* journal = kxsim::OpenProcessJournal();
  return *journal;
}

uint64_t JournalMark() { return Journal().written.load(); }

std::vector<kxsim::JournalEntry> JournalSince(uint64_t mark) {
  std::vector<kxsim::JournalEntry> entries;
  const uint64_t end = Journal().written.load();
  // The journal is a ring in which entry n lives at slot n % kJournalCapacity, so only the last
  // kJournalCapacity entries before end still hold what was written. Entries written after end was
  // read are left for the next call.
  for (uint64_t n = mark; n < end; ++n) entries.push_back(Journal().entries[n % kxsim::kJournalCapacity]);
  return entries;
}

bool BlockReleased(uint64_t address) {
  MEMORY_BASIC_INFORMATION info{};
  // A failed query, as for an address outside the process's range, counts as not released.
  if (VirtualQuery(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info, sizeof info) == 0) return false;
  return info.State == MEM_FREE;
}

bool InModule(HMODULE module, uint64_t address) {
  HMODULE owner = nullptr;
  // The flag leaves the owner's reference count alone; when no module contains the address, owner
  // stays null.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &owner);
  return owner == module;
}

}  // namespace kxtest
