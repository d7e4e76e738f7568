// What the installer interface and the bridge both read about the SDK
// library's files: the path registered for it, and a file's fixed version
// information. Windows only.
#pragma once

#include <windows.h>

// Longest registered path read, in UTF-16 units with the terminator.
inline constexpr DWORD kRegisteredPathMaxUnits = 1024;

// The default value of HKEY_CLASSES_ROOT\CLSID\{class}\InProcServer32 in the
// registry view `view` (0: the process's own, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY), read with at most `units` UTF-16 units and with its
// environment variables expanded into `path` (room for `units`, at most
// kRegisteredPathMaxUnits). Empty when the key or value is missing, is not
// text, or does not fit.
void ReadRegisteredLibraryPath(REGSAM view, wchar_t* path, DWORD units);

// The fixed version information of the file's version resource; false when
// the file is missing or has none.
bool ReadFixedFileInfo(const wchar_t* path, VS_FIXEDFILEINFO* info);
