/*
 * Keeps an in-memory file store keyed by the ASCII-lowercased UTF-16 path, keeping each file's
 * original name for listing. Each handle records its file key, position, write flag, kernel flag
 * and the account that opened it. The requesting account is per thread and is set by
 * RequesterScope. A non-kernel handle is visible only to its own account. Injected failures are
 * matched by operation and path fragment, and all state is guarded by mutex_.
 */
#include "kxsim/file_store.h"

#include <algorithm>
#include <cstring>

#include "kxsim/registry.h"
#include "platform/io.h"

namespace kxsim {

namespace {
thread_local std::string tAccount;  // empty: the system's own context
}  // namespace

// An empty thread account is reported as kSystemAccount.
std::string CurrentAccount() { return tAccount.empty() ? std::string(kSystemAccount) : tAccount; }

// The previous account is restored on destruction, so scopes nest.
RequesterScope::RequesterScope(std::string account) : previous_(tAccount) { tAccount = std::move(account); }

RequesterScope::~RequesterScope() { tAccount = previous_; }

// Replaces any existing file and drops its access restriction.
void FileStore::Put(std::string_view path, std::vector<uint8_t> contents) {
  std::lock_guard lock(mutex_);
  const std::u16string name = Utf16(path);
  files_[LowerAscii(name)] = File{name, std::move(contents), std::nullopt};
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

// A path that does not exist is ignored. Open enforces the restriction only when a request has
// checkAccess set.
void FileStore::RestrictAccess(std::string_view path, std::vector<std::string> accounts) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(LowerAscii(Utf16(path)));
  if (it != files_.end()) it->second.accounts = std::move(accounts);
}

void FileStore::FailOpensContaining(std::string_view fragment, NTSTATUS status) {
  FailContaining(FileOperation::Open, fragment, status);
}

void FileStore::FailContaining(FileOperation operation, std::string_view fragment, NTSTATUS status) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, LowerAscii(Utf16(fragment)), status});
}

// The first failure matching in the order added wins. Fragments are lowered, so matching ignores
// case, and failures are never removed here.
NTSTATUS FileStore::InjectedLocked(FileOperation operation, const std::u16string& key) const {
  for (const InjectedFailure& f : failures_)
    if (f.operation == operation && key.find(f.fragment) != std::u16string::npos) return f.status;
  return STATUS_SUCCESS;
}

// Another account's non-kernel handle is treated as unknown, so callers report
// STATUS_INVALID_HANDLE.
FileStore::OpenFile* FileStore::HandleLocked(HANDLE handle) {
  auto h = handles_.find(handle);
  if (h == handles_.end()) return nullptr;
  if (!h->second.kernelHandle && h->second.account != CurrentAccount()) return nullptr;
  return &h->second;
}

// An injected failure is checked before the file's existence, and the access check applies only to
// an existing file with an account list. FILE_SUPERSEDE and FILE_OVERWRITE_IF replace the file but
// keep its restriction. information is 1 whenever the file existed, including after an overwrite,
// and 2 when it was created.
NTSTATUS FileStore::Open(std::u16string_view path, const FileOpenRequest& request, HANDLE* handle,
                         ULONG_PTR* information) {
  std::lock_guard lock(mutex_);
  const std::u16string key = LowerAscii(path);
  if (const NTSTATUS injected = InjectedLocked(FileOperation::Open, key); injected != STATUS_SUCCESS) return injected;
  auto it = files_.find(key);
  const bool exists = it != files_.end();
  if (exists && request.checkAccess && it->second.accounts) {
    const auto& allowed = *it->second.accounts;
    if (std::find(allowed.begin(), allowed.end(), CurrentAccount()) == allowed.end()) return STATUS_ACCESS_DENIED;
  }
  switch (request.disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      files_[key] = File{std::u16string(path), {}, std::nullopt};
      break;
    case FILE_OPEN_IF:
      if (!exists) files_[key] = File{std::u16string(path), {}, std::nullopt};
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      it->second.data.clear();
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      files_[key] = File{std::u16string(path), {}, exists ? it->second.accounts : std::nullopt};
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Handle values rise by 4 and are never reused.
  HANDLE h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  handles_[h] = {key, 0, request.write, request.kernelHandle, CurrentAccount()};
  *handle = h;
  if (information != nullptr) *information = exists ? 1 /* opened */ : 2 /* created */;
  return STATUS_SUCCESS;
}

// An explicit offset wins over the handle's position. Writing past the end grows the file with
// zero bytes; for example, writing 2 bytes at offset 5 into a 3-byte file makes it 7 bytes long,
// with bytes 3 and 4 zero.
NTSTATUS FileStore::Write(HANDLE handle, const void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* written) {
  std::lock_guard lock(mutex_);
  OpenFile* h = HandleLocked(handle);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  if (!h->write) return STATUS_ACCESS_DENIED;
  std::vector<uint8_t>& file = files_[h->key].data;
  const uint64_t at = offset != nullptr ? static_cast<uint64_t>(*offset) : h->position;
  if (file.size() < at + length) file.resize(at + length);
  if (length > 0) std::memcpy(file.data() + at, data, length);
  h->position = at + length;
  if (written != nullptr) *written = length;
  return STATUS_SUCCESS;
}

// *read is zeroed first so every failure reports 0 bytes. Starting at or past the end returns
// STATUS_END_OF_FILE, and a read near the end returns fewer bytes.
NTSTATUS FileStore::Read(HANDLE handle, void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* read) {
  std::lock_guard lock(mutex_);
  OpenFile* h = HandleLocked(handle);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  if (read != nullptr) *read = 0;
  if (const NTSTATUS injected = InjectedLocked(FileOperation::Read, h->key); injected != STATUS_SUCCESS)
    return injected;
  const std::vector<uint8_t>& file = files_[h->key].data;
  const uint64_t at = offset != nullptr ? static_cast<uint64_t>(*offset) : h->position;
  if (at >= file.size()) return STATUS_END_OF_FILE;
  const size_t n = std::min<uint64_t>(length, file.size() - at);
  std::memcpy(data, file.data() + at, n);
  h->position = at + n;
  if (read != nullptr) *read = n;
  return STATUS_SUCCESS;
}

NTSTATUS FileStore::QuerySize(HANDLE handle, uint64_t* size) {
  std::lock_guard lock(mutex_);
  OpenFile* h = HandleLocked(handle);
  if (h == nullptr) return STATUS_INVALID_HANDLE;
  if (const NTSTATUS injected = InjectedLocked(FileOperation::QueryInformation, h->key); injected != STATUS_SUCCESS)
    return injected;
  *size = files_[h->key].data.size();
  return STATUS_SUCCESS;
}

// Returns false for an unknown handle or one held by another account.
bool FileStore::Close(HANDLE handle) {
  std::lock_guard lock(mutex_);
  if (HandleLocked(handle) == nullptr) return false;
  return handles_.erase(handle) > 0;
}

size_t FileStore::OpenHandleCount() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace kxsim
