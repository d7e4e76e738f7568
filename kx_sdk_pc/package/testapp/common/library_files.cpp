/*
 * Reads the path registered for the SDK library's COM class, with its environment variables
 * expanded, and copies out a file's fixed version information through the version API. Both
 * routines report failure through an empty path or a false result rather than an error code.
 */
#include "common/library_files.h"

#include "common/program_constants.h"

void ReadRegisteredLibraryPath(REGSAM view, wchar_t* path, DWORD units) {
  path[0] = L'\0';
  // Caps the read so that it fits the stack buffer below, with one unit to spare.
  if (units > kRegisteredPathMaxUnits) units = kRegisteredPathMaxUnits;
  wchar_t keyPath[128] = L"CLSID\\";
  lstrcatW(keyPath, kx::kSdkLibraryClassId);
  lstrcatW(keyPath, L"\\InProcServer32");
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return;
  wchar_t stored[kRegisteredPathMaxUnits + 1];  // one unit more than read, so that the text always ends
  // bytes goes in as the room allowed and comes back as the count read, which need not include a
  // terminator.
  DWORD bytes = units * sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(stored), &bytes);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
  // The index is at most units, so it falls in the spare unit; for example, 10 bytes read put the
  // terminator at unit 5.
  stored[bytes / sizeof(wchar_t)] = L'\0';
  const DWORD needed = ExpandEnvironmentStringsW(stored, path, units);
  // The result counts units including the terminator. A result above units means the expansion did
  // not fit, so the path is cleared rather than left partial.
  if (needed == 0 || needed > units) path[0] = L'\0';
}

bool ReadFixedFileInfo(const wchar_t* path, VS_FIXEDFILEINFO* info) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  if (size == 0) return false;
  // From the process heap, not the C runtime: these functions also run in
  // processes that only mapped this executable.
  void* block = HeapAlloc(GetProcessHeap(), 0, size);
  if (block == nullptr) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  const bool found = GetFileVersionInfoW(path, 0, size, block) &&
                     VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed != nullptr &&
                     fixedSize >= sizeof(VS_FIXEDFILEINFO);
  // The structure is copied out before the block that holds it is freed.
  if (found) *info = *fixed;
  HeapFree(GetProcessHeap(), 0, block);
  return found;
}
