#include "kxsim/file_store.h"

#include <algorithm>
#include <cstring>

#include "kxsim/registry.h"
#include "platform/io.h"

namespace kxsim {

void FileStore::Put(std::string_view path, std::vector<uint8_t> contents) {
  std::lock_guard lock(mutex_);
  const std::u16string name = Utf16(path);
  files_[LowerAscii(name)] = File{name, std::move(contents)};
}

std::optional<std::vector<uint8_t>> FileStore::Get(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(LowerAscii(Utf16(path)));
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

std::vector<std::string> FileStore::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [key, file] : files_) names.push_back(Utf8(file.name));
  return names;
}

void FileStore::FailOpensContaining(std::string_view fragment, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  failOpens_.emplace_back(LowerAscii(Utf16(fragment)), status);
}

NTSTATUS FileStore::Open(std::u16string_view path, ULONG disposition, bool write, HANDLE* handle,
                         ULONG_PTR* information) {
  std::lock_guard lock(mutex_);
  const std::u16string key = LowerAscii(path);
  for (const auto& [fragment, status] : failOpens_)
    if (key.find(fragment) != std::u16string::npos) return status;
  auto it = files_.find(key);
  const bool exists = it != files_.end();
  switch (disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      files_[key] = File{std::u16string(path), {}};
      break;
    case FILE_OPEN_IF:
      if (!exists) files_[key] = File{std::u16string(path), {}};
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      it->second.data.clear();
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      files_[key] = File{std::u16string(path), {}};
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  handles_[h] = {key, 0, write};
  *handle = h;
  if (information != nullptr) *information = exists ? 1 /* opened */ : 2 /* created */;
  return STATUS_SUCCESS;
}

NTSTATUS FileStore::Write(HANDLE handle, const void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* written) {
  std::lock_guard lock(mutex_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return STATUS_INVALID_HANDLE;
  if (!h->second.write) return STATUS_ACCESS_DENIED;
  std::vector<uint8_t>& file = files_[h->second.key].data;
  const uint64_t at = offset != nullptr ? static_cast<uint64_t>(*offset) : h->second.position;
  if (file.size() < at + length) file.resize(at + length);
  if (length > 0) std::memcpy(file.data() + at, data, length);
  h->second.position = at + length;
  if (written != nullptr) *written = length;
  return STATUS_SUCCESS;
}

NTSTATUS FileStore::Read(HANDLE handle, void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* read) {
  std::lock_guard lock(mutex_);
  auto h = handles_.find(handle);
  if (h == handles_.end()) return STATUS_INVALID_HANDLE;
  const std::vector<uint8_t>& file = files_[h->second.key].data;
  const uint64_t at = offset != nullptr ? static_cast<uint64_t>(*offset) : h->second.position;
  if (read != nullptr) *read = 0;
  if (at >= file.size()) return STATUS_END_OF_FILE;
  const size_t n = std::min<uint64_t>(length, file.size() - at);
  std::memcpy(data, file.data() + at, n);
  h->second.position = at + n;
  if (read != nullptr) *read = n;
  return STATUS_SUCCESS;
}

bool FileStore::Close(HANDLE handle) {
  std::lock_guard lock(mutex_);
  return handles_.erase(handle) > 0;
}

size_t FileStore::OpenHandleCount() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace kxsim
