// Helpers for the Windows tests and the benchmarks: where the build's programs
// are, copies of the stand-in SDK library with their own configuration, its
// journal, the program's installer interface as an installer maps it, and
// looking up exports.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/kx_sdk_installer.h"
#include "sdklib/sim_journal.h"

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
  const std::wstring& path() const { return path_; }
  bool ok() const { return ok_; }  // the copy and its configuration were written

 private:
  std::wstring folder_, path_, ini_path_;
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

// The UTC time `seconds` from now, as a window start.
kx_sdk_installer_time UtcNowPlusSeconds(int64_t seconds);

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
