// The simulated registry: keys (case-insensitive names) holding typed values,
// opened through handles that are tracked like every other kernel resource.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt_types.h"

namespace kxsim {

struct RegistryValue {
  uint32_t type;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  Registry();
  ~Registry();

  // Test side. Paths are absolute, like "\Registry\Machine\System\...".
  void CreateKey(std::string_view path);
  bool KeyExists(std::string_view path) const;
  bool DeleteKey(std::string_view path);
  void SetValue(std::string_view path, std::string_view name, uint32_t type, std::vector<uint8_t> data);
  void SetDword(std::string_view path, std::string_view name, uint32_t value);
  void SetString(std::string_view path, std::string_view name, std::u16string_view text);
  bool DeleteValue(std::string_view path, std::string_view name);
  std::optional<RegistryValue> GetValue(std::string_view path, std::string_view name) const;

  // Kernel side.
  NTSTATUS OpenKey(std::u16string_view path, bool create, HANDLE* handle, ULONG* disposition);
  NTSTATUS OpenSubKey(HANDLE root, std::u16string_view relative, bool create, HANDLE* handle, ULONG* disposition);
  NTSTATUS QueryPartial(HANDLE handle, std::u16string_view name, void* buffer, ULONG length, ULONG* resultLength);
  NTSTATUS Set(HANDLE handle, std::u16string_view name, uint32_t type, const void* data, ULONG size);
  NTSTATUS Close(HANDLE handle);
  // The full name of the key behind an open handle (as the object manager
  // would report it). Empty when the handle is not open.
  std::u16string KeyName(HANDLE handle) const;
  bool IsOpenHandle(HANDLE handle) const;
  size_t OpenHandleCount() const;

  // Fault injection: opening any key whose path contains `fragment`
  // (case-insensitive) fails with `status`.
  void FailOpensContaining(std::string_view fragment, NTSTATUS status);
  void ClearFailures();

 private:
  struct Key;
  Key* Find(std::u16string_view path) const;
  Key* FindOrCreate(std::u16string_view path);
  Key* FindFrom(Key* root, std::u16string_view relative, bool create);
  std::u16string PathOf(const Key* key) const;

  mutable std::mutex mutex_;
  std::unique_ptr<Key> root_;
  std::map<HANDLE, Key*> handles_;
  uintptr_t nextHandle_ = 0x1000;
  std::vector<std::pair<std::u16string, NTSTATUS>> failOpens_;
};

// UTF-8 (ASCII) <-> UTF-16 for test-side and diagnostic texts.
std::u16string Utf16(std::string_view text);
std::string Utf8(std::u16string_view text);
std::u16string LowerAscii(std::u16string_view text);

}  // namespace kxsim
