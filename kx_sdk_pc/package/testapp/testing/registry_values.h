// The registry values the program keeps, as tests write, read and delete them
// byte for byte, past the program's own codecs: to plant a damaged or foreign
// record, or to look at what the program stored.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

// Where a value lives: root, key path, registry view (0: the process's own,
// KEY_WOW64_32KEY or KEY_WOW64_64KEY) and value name (null: the key's default
// value).
struct RegistryValueAt {
  HKEY Root;
  std::wstring KeyPath;
  REGSAM View;
  const wchar_t* Name;
};

// The window record installSDKCode (HKLM\SOFTWARE\Korvex, 32-bit view).
RegistryValueAt WindowRecordValue();
// The bridge's usage record "maintenance" (HKCU\Software\Korvex\apiBridge).
RegistryValueAt UsageRecordValue();
// The SDK library's registration: the default value of
// HKCR\CLSID\{class}\InProcServer32 in the given view.
RegistryValueAt LibraryRegistrationValue(REGSAM view = 0);

struct StoredValue {
  bool Present;
  DWORD Type;
  std::vector<std::uint8_t> Bytes;
};

// Writes the value as given, creating its key. False when that fails.
bool WriteRegistryValue(const RegistryValueAt& at, const void* data, DWORD size, DWORD type = REG_BINARY);
// Reads up to 4096 bytes; not Present when the key or value is missing.
StoredValue ReadRegistryValue(const RegistryValueAt& at);
void DeleteRegistryValue(const RegistryValueAt& at);
// Deletes the value's key (which has no subkeys).
void DeleteRegistryKey(const RegistryValueAt& at);

// The library's registration as a text value (REG_SZ or REG_EXPAND_SZ), and
// its removal with the class's key.
bool RegisterLibrary(const std::wstring& path, DWORD type = REG_SZ, REGSAM view = 0);
void UnregisterLibrary(REGSAM view = 0);

}  // namespace kxtest
