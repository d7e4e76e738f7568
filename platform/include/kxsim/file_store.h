// The simulated file system: files by full object name (case-insensitive),
// opened through handles that are tracked like every kernel resource.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace kxsim {

class FileStore {
 public:
  // Test side: paths are object names such as "\??\C:\fw\wheel.bin".
  void Put(std::string_view path, std::vector<uint8_t> contents);
  std::optional<std::vector<uint8_t>> Get(std::string_view path) const;
  std::vector<std::string> Names() const;
  // Opening any file whose name contains `fragment` fails with `status`.
  void FailOpensContaining(std::string_view fragment, NTSTATUS status);

  // Kernel side.
  NTSTATUS Open(std::u16string_view path, ULONG disposition, bool write, HANDLE* handle, ULONG_PTR* information);
  NTSTATUS Write(HANDLE handle, const void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* written);
  NTSTATUS Read(HANDLE handle, void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* read);
  bool Close(HANDLE handle);  // false when the handle is not a file's
  size_t OpenHandleCount() const;

 private:
  struct File {
    std::u16string name;
    std::vector<uint8_t> data;
  };
  struct OpenFile {
    std::u16string key;
    uint64_t position = 0;
    bool write = false;
  };
  mutable std::mutex mutex_;
  std::map<std::u16string, File> files_;  // by lower-case name
  std::map<HANDLE, OpenFile> handles_;
  uintptr_t nextHandle_ = 0x80000;
  std::vector<std::pair<std::u16string, NTSTATUS>> failOpens_;
};

}  // namespace kxsim
