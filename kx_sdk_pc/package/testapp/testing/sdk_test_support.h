// Helpers for the Windows tests and the benchmarks: where the build's programs
// are, copies of the stand-in SDK library with their own configuration, its
// journal, the program's installer interface as an installer maps it (also
// in a process of its own), and looking up exports.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "installer/kx_sdk_installer.h"
#include "sdklib/sim_journal.h"
#include "testing/helper_process.h"
#include "testing/registry_values.h"

namespace kxtest {

// Generous bound for anything another process or thread must do; reached
// only when a test fails.
inline constexpr DWORD kFailureTimeoutMs = 30000;

// A file beside the running test program.
std::wstring BesideProgram(const wchar_t* name);
// A file of the build's output folder (the program, the built copies of the
// library). Test programs that run a bridge live in a folder of their own
// below it, so that the bridge finds no library beside them unless the test
// puts one there.
std::wstring BuildOutput(const wchar_t* name);

// A copy of kx_api_lib_x64.dll (from beside the test program) in a folder of
// its own under the temporary folder, with `ini` as its configuration file.
// The folder goes away with the object (unload the copy first).
class LibraryCopy {
 public:
  LibraryCopy(const std::string& name, const std::string& ini);
  ~LibraryCopy();
  LibraryCopy(const LibraryCopy&) = delete;
  LibraryCopy& operator=(const LibraryCopy&) = delete;
  const std::wstring& Path() const { return path_; }
  bool Ok() const { return ok_; }  // the copy and its configuration were written

 private:
  std::wstring folder_, path_, iniPath_;
  bool ok_ = false;
};

// An export looked up by name, as the given function type (null if missing).
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The installer interface of kx_sdk_api_lib_testapp_x64.exe (from the build's
// output folder), mapped as an installer maps it; Module is null when the
// program or one of its exports cannot be had.
struct InstallerExports {
  HMODULE Module;
  kx_sdk_installer_begin_fn Begin;
  kx_sdk_installer_end_fn End;
  kx_sdk_installer_query_timeout_fn QueryTimeout;
  kx_sdk_installer_check_access_fn CheckAccess;
  kx_sdk_installer_get_pid_info_fn GetPidInfo;
  kx_sdk_installer_get_error_str_fn GetErrorStr;
  kx_sdk_installer_register_changes_fn RegisterChanges;
  kx_sdk_installer_unregister_changes_fn UnregisterChanges;
};
InstallerExports LoadInstallerExports();

// UTC times as window starts: the time now in 100 ns units since 1601, a
// time in those units, and the time `seconds` from now.
uint64_t UtcTicksNow();
kx_sdk_installer_time UtcTimeAt(uint64_t ticks);
kx_sdk_installer_time UtcNowPlusSeconds(int64_t seconds);

// A library file in `folder`: a copy of `source` (default: the built
// kx_api_lib_x64.dll) written as kx_api_lib_x64.dll with `version`
// ("a.b.c.d") as the file version of its version resource (unless empty), and
// kx_api_lib_x64.ini holding `ini` (unless empty). Returns the library's path,
// or an empty text when it cannot be written (a copy still mapped).
std::wstring WriteLibraryFile(const std::wstring& folder, const std::string& version, const std::string& ini,
                              const std::wstring& source = L"");
// Deletes the library and its configuration from `folder`.
void RemoveLibraryFile(const std::wstring& folder);
// What the stand-in library of that version answers as its version word.
uint32_t VersionWord(const std::string& version);

// Waits until `condition` holds, looking again whenever a copy of the stand-in
// library records something (and every few milliseconds, for what the bridge
// does after the library's last word). False after `timeoutMs`, which only
// bounds a failure.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = kFailureTimeoutMs);

// An installer in a process of its own: a helper playing kInstallerRole,
// which maps kx_sdk_api_lib_testapp_x64.exe like any installer and calls its
// interface when told to. A test program that uses it lists kInstallerRole
// among the roles it passes to RunHelperIfAsked.
class InstallerProcess {
 public:
  InstallerProcess() : helper_(L"installer") {}
  bool Ok() const { return helper_.Ok(); }
  // kx_sdk_installer_begin(mode, duration, start); start null: now.
  uint32_t Begin(uint32_t mode, uint32_t duration, const kx_sdk_installer_time* start = nullptr);
  uint32_t End();

 private:
  HelperProcess helper_;
};
extern const HelperRole kInstallerRole;

// The test controls and queries of a loaded copy of the library.
int64_t LibraryControl(HMODULE library, uint32_t control, uint64_t argument);
uint32_t LibraryQuery(HMODULE library, uint32_t query, uint32_t key, void* buffer, uint32_t capacity);

// The process's journal of the stand-in library, and the entries written
// after a mark taken with JournalMark().
kxsim::SimJournal& Journal();
uint64_t JournalMark();
std::vector<kxsim::JournalEntry> JournalSince(uint64_t mark);

// True when the block at `address` was released (its region is free).
bool BlockReleased(uint64_t address);

// True when `address` lies in the image of the module `module`.
bool InModule(HMODULE module, uint64_t address);

}  // namespace kxtest
