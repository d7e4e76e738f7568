// The simulated file system: files by full object name (case-insensitive),
// opened through handles that are tracked like every kernel resource.
//
// Access model. Every thread runs in a security context, named by an account:
// "SYSTEM" for the system's own threads, or the account a RequesterScope
// names (a user-mode caller whose request is handled in its own thread). A
// file may be restricted to some accounts. An open made with a forced access
// check is checked against the calling thread's account; an open without one
// is a kernel-mode open, which the platform does not check. A handle opened
// without OBJ_KERNEL_HANDLE belongs to the account (process) it was opened in
// and is not valid in another one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt_types.h"

namespace kxsim {

// The account of the system's own threads.
inline constexpr const char* kSystemAccount = "SYSTEM";

// The calling thread's account.
std::string CurrentAccount();

// Runs the calling thread in `account`'s security context for the scope's
// lifetime (scopes nest).
class RequesterScope {
 public:
  explicit RequesterScope(std::string account);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  std::string previous_;
};

enum class FileOperation { Open, QueryInformation, Read };

// How a file is opened (from the create routines' arguments).
struct FileOpenRequest {
  ULONG disposition = 0;
  bool write = false;
  bool checkAccess = false;   // a forced access check against the caller's account
  bool kernelHandle = true;   // OBJ_KERNEL_HANDLE
};

class FileStore {
 public:
  // Test side: paths are object names such as "\??\C:\fw\wheel.bin".
  void Put(std::string_view path, std::vector<uint8_t> contents);
  std::optional<std::vector<uint8_t>> Get(std::string_view path) const;
  std::vector<std::string> Names() const;
  // Only `accounts` pass a forced access check on the file (others get
  // STATUS_ACCESS_DENIED); without a call every account passes.
  void RestrictAccess(std::string_view path, std::vector<std::string> accounts);
  // Opening any file whose name contains `fragment` fails with `status`.
  void FailOpensContaining(std::string_view fragment, NTSTATUS status);
  // `operation` on any file whose name contains `fragment` fails with `status`.
  void FailContaining(FileOperation operation, std::string_view fragment, NTSTATUS status);

  // Kernel side.
  NTSTATUS Open(std::u16string_view path, const FileOpenRequest& request, HANDLE* handle, ULONG_PTR* information);
  NTSTATUS Write(HANDLE handle, const void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* written);
  NTSTATUS Read(HANDLE handle, void* data, ULONG length, const LONGLONG* offset, ULONG_PTR* read);
  NTSTATUS QuerySize(HANDLE handle, uint64_t* size);
  // False when the handle is not a file's, or not valid in the caller's context.
  bool Close(HANDLE handle);
  size_t OpenHandleCount() const;

 private:
  struct File {
    std::u16string name;
    std::vector<uint8_t> data;
    std::optional<std::vector<std::string>> accounts;  // who passes an access check
  };
  struct OpenFile {
    std::u16string key;
    uint64_t position = 0;
    bool write = false;
    bool kernelHandle = true;
    std::string account;  // the context a user handle belongs to
  };
  struct InjectedFailure {
    FileOperation operation;
    std::u16string fragment;
    NTSTATUS status;
  };
  // The handle's record when it is valid in the caller's context (lock held).
  OpenFile* HandleLocked(HANDLE handle);
  NTSTATUS InjectedLocked(FileOperation operation, const std::u16string& key) const;

  mutable std::mutex mutex_;
  std::map<std::u16string, File> files_;  // by lower-case name
  std::map<HANDLE, OpenFile> handles_;
  uintptr_t nextHandle_ = 0x80000;
  std::vector<InjectedFailure> failures_;
};

}  // namespace kxsim
