/*
 * Names the registry values the program keeps, and writes, reads and deletes raw bytes at them
 * through the Win32 registry calls. Each call ORs the location's View into its access mask, so one
 * location reaches the 32- or 64-bit view. Each key it opens is closed before the call returns.
 * The library registration helpers are built on these same calls.
 */
#include "testing/registry_values.h"

#include "common/program_constants.h"

namespace kxtest {
namespace {

std::wstring ClassKeyPath() { return std::wstring(L"CLSID\\") + kx::kSdkLibraryClassId; }

}  // namespace

RegistryValueAt WindowRecordValue() {
  return {HKEY_LOCAL_MACHINE, kx::kInstallCodeKeyPath, KEY_WOW64_32KEY, kx::kInstallCodeValueName};
}

RegistryValueAt UsageRecordValue() {
  return {HKEY_CURRENT_USER, kx::kUsageRecordKeyPath, 0, kx::kUsageRecordValueName};
}

RegistryValueAt LibraryRegistrationValue(REGSAM view) {
  return {HKEY_CLASSES_ROOT, ClassKeyPath() + L"\\InProcServer32", view, nullptr};
}

bool WriteRegistryValue(const RegistryValueAt& at, const void* data, DWORD size, DWORD type) {
  HKEY key = nullptr;
  // Opens the key if it exists, else creates it and any missing parents; a null Name writes the
  // key's default value.
  if (RegCreateKeyExW(at.Root, at.KeyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | at.View, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool written = RegSetValueExW(key, at.Name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return written;
}

StoredValue ReadRegistryValue(const RegistryValueAt& at) {
  StoredValue value{false, REG_NONE, {}};
  HKEY key = nullptr;
  if (RegOpenKeyExW(at.Root, at.KeyPath.c_str(), 0, KEY_READ | at.View, &key) != ERROR_SUCCESS) return value;
  // A value over 4096 bytes makes the query fail, so it reads as not Present with no bytes.
  value.Bytes.resize(4096);
  DWORD size = static_cast<DWORD>(value.Bytes.size());
  value.Present = RegQueryValueExW(key, at.Name, nullptr, &value.Type, value.Bytes.data(), &size) == ERROR_SUCCESS;
  value.Bytes.resize(value.Present ? size : 0);
  RegCloseKey(key);
  return value;
}

void DeleteRegistryValue(const RegistryValueAt& at) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(at.Root, at.KeyPath.c_str(), 0, KEY_ALL_ACCESS | at.View, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, at.Name);
  RegCloseKey(key);
}

void DeleteRegistryKey(const RegistryValueAt& at) { RegDeleteKeyExW(at.Root, at.KeyPath.c_str(), at.View, 0); }

bool RegisterLibrary(const std::wstring& path, DWORD type, REGSAM view) {
  return WriteRegistryValue(LibraryRegistrationValue(view), path.c_str(),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)), type);
}

void UnregisterLibrary(REGSAM view) {
  // The InProcServer32 key goes first, because RegDeleteKeyExW removes only a key that has no
  // subkeys.
  DeleteRegistryKey(LibraryRegistrationValue(view));
  RegDeleteKeyExW(HKEY_CLASSES_ROOT, ClassKeyPath().c_str(), view, 0);
}

}  // namespace kxtest
