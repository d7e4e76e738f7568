// Files opened by the kernel routines: access checks against the caller's
// account, handles that belong to a context, size queries and injected
// failures. Also the processor features and extended-state saves.
#include <gtest/gtest.h>

#include <string>

#include "kxsim/system.h"
#include "platform/io.h"

namespace {

// The file is stored under this spelling. Access is restricted below under a different letter
// case, so an open that is refused shows that the restriction matched this path regardless of
// case.
constexpr const char16_t* kPath = u"\\??\\C:\\fw\\wheel.fw";

// The handle defaults to null, so a result whose open was never attempted or did not set it still
// compares equal to nullptr in the tests.
struct OpenResult {
  NTSTATUS status;
  HANDLE handle = nullptr;
};

// Opens kPath for reading the way a driver does, with or without the forced
// access check and the kernel-handle attribute.
OpenResult OpenForReading(bool forceCheck, bool kernelHandle, bool throughIoCreateFile) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kPath);
  OBJECT_ATTRIBUTES attributes;
  // A forced check travels in the object attributes only for the ZwCreateFile route. Through
  // IoCreateFile it is passed as IO_FORCE_ACCESS_CHECK in the options argument instead, so each
  // case tests exactly one of the two mechanisms.
  const ULONG flags = OBJ_CASE_INSENSITIVE | (kernelHandle ? OBJ_KERNEL_HANDLE : 0) |
                      (forceCheck && !throughIoCreateFile ? OBJ_FORCE_ACCESS_CHECK : 0);
  InitializeObjectAttributes(&attributes, &name, flags, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  OpenResult r;
  // Both branches ask for the same generic read access, read sharing and a synchronous
  // non-directory open of an existing file. They differ only in the entry point and in where the
  // forced check is carried.
  if (throughIoCreateFile)
    r.status = IoCreateFile(&r.handle, FILE_GENERIC_READ, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                            nullptr, 0, CreateFileTypeNone, nullptr, forceCheck ? IO_FORCE_ACCESS_CHECK : 0);
  else
    r.status = ZwCreateFile(&r.handle, FILE_GENERIC_READ, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE,
                            nullptr, 0);
  return r;
}

// Each case gets a fresh System and a path restricted to alice alone. The expected status shows
// whose account the check used: the requester scope's account, or the system's account when no
// scope is active.
TEST(Files, AForcedAccessCheckUsesTheCallersAccount) {
  struct Case {
    const char* account;  // null: a system thread
    bool forceCheck;
    bool throughIoCreateFile;
    NTSTATUS expected;
  } cases[] = {
      {"alice", true, true, STATUS_SUCCESS},          // allowed account
      {"mallory", true, true, STATUS_ACCESS_DENIED},  // checked through the open's options
      {"mallory", true, false, STATUS_ACCESS_DENIED}, // checked through the attributes
      {"mallory", false, false, STATUS_SUCCESS},      // a kernel open is not checked
      {nullptr, true, true, STATUS_ACCESS_DENIED},    // the system's account is not on the list either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.account ? c.account : "system") + (c.forceCheck ? " checked" : " unchecked"));
    // A new System per case keeps one case's open handles and restrictions from carrying into the
    // next.
    kxsim::System system;
    system.files.Put("\\??\\C:\\fw\\wheel.fw", {1, 2, 3});
    system.files.RestrictAccess("\\??\\c:\\FW\\wheel.fw", {"alice"});
    // The scope is declared after the System, so it ends before the System does at the end of each
    // iteration. In the null-account case it is never created, and the open runs as a system
    // thread.
    std::optional<kxsim::RequesterScope> requester;
    if (c.account) requester.emplace(c.account);
    const OpenResult r = OpenForReading(c.forceCheck, true, c.throughIoCreateFile);
    EXPECT_EQ(r.status, c.expected);
    // Only a successful open yields a handle, so only then is there one to close.
    if (NT_SUCCESS(r.status)) {
      EXPECT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
    }
  }
}

// alice opens one handle without OBJ_KERNEL_HANDLE and one with it. After her scope ends, reads on
// the current thread show which handle still resolves outside her context.
TEST(Files, AUserHandleIsValidOnlyInTheContextThatOpenedIt) {
  kxsim::System system;
  system.files.Put("\\??\\C:\\fw\\wheel.fw", {1, 2, 3});
  HANDLE user = nullptr, kernel = nullptr;
  {
    kxsim::RequesterScope alice("alice");
    user = OpenForReading(true, false, true).handle;
    kernel = OpenForReading(true, true, true).handle;
    ASSERT_NE(user, nullptr);
    ASSERT_NE(kernel, nullptr);
  }
  // A system thread (a queue's worker) reads through both handles.
  UCHAR byte = 0;
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  EXPECT_EQ(ZwReadFile(user, nullptr, nullptr, nullptr, &iosb, &byte, 1, &at, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwReadFile(kernel, nullptr, nullptr, nullptr, &iosb, &byte, 1, &at, nullptr), STATUS_SUCCESS);
  // The read starts at offset zero, so it returns the first stored byte, 1 from {1, 2, 3}.
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
  // The user handle resolves only in alice's context, so closing it needs her scope again.
  kxsim::RequesterScope alice("alice");
  EXPECT_EQ(ZwClose(user), STATUS_SUCCESS);
}

TEST(Files, SizeQueryAndInjectedFailures) {
  kxsim::System system;
  // 5000 bytes of value 7 give an end of file that the size query must report exactly.
  system.files.Put("\\??\\C:\\fw\\wheel.fw", std::vector<uint8_t>(5000, 7));
  OpenResult r = OpenForReading(true, true, true);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK iosb{};
  // A buffer one byte short of FILE_STANDARD_INFORMATION is refused as a whole rather than partly
  // filled.
  EXPECT_EQ(ZwQueryInformationFile(r.handle, &iosb, &info, sizeof info - 1, FileStandardInformation),
            STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(ZwQueryInformationFile(r.handle, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
  // On success, Information carries the number of bytes written into the buffer, here the whole
  // structure.
  EXPECT_EQ(iosb.Information, sizeof info);

  // Failures are keyed by operation and by a substring of the path. The query and the read on the
  // same handle each return their own injected status.
  system.files.FailContaining(kxsim::FileOperation::QueryInformation, "wheel", STATUS_DATA_ERROR);
  system.files.FailContaining(kxsim::FileOperation::Read, "wheel", STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(ZwQueryInformationFile(r.handle, &iosb, &info, sizeof info, FileStandardInformation), STATUS_DATA_ERROR);
  UCHAR byte = 0;
  // A null offset on a file opened with FILE_SYNCHRONOUS_IO_NONALERT reads at the current
  // position. The injected read failure comes back regardless.
  EXPECT_EQ(ZwReadFile(r.handle, nullptr, nullptr, nullptr, &iosb, &byte, 1, nullptr, nullptr),
            STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(ZwClose(r.handle), STATUS_SUCCESS);
  // This injection applies to later opens, so it is set only after the handle is closed, and it
  // makes the next open of kPath fail.
  system.files.FailOpensContaining("wheel", STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(OpenForReading(true, true, true).status, STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST(Processor, FeaturesCanBeHiddenAndStateSavesNest) {
  kxsim::System system;
  // A hidden feature reads as absent whatever the host supports.
  system.processor.HideFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
  EXPECT_FALSE(ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE));
  system.processor.ShowFeature(PF_AVX2_INSTRUCTIONS_AVAILABLE);
  // Once shown again, the answer follows the host CPU, so the expectation is taken from the
  // compiler's own AVX2 probe rather than a fixed value.
  EXPECT_EQ(ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) != 0, __builtin_cpu_supports("avx2") != 0);

  XSTATE_SAVE outer{}, inner{};
  // Two saves are held at once, and the processor counts each one as outstanding until it is
  // restored.
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
  EXPECT_EQ(system.processor.OutstandingStateSaves(), 2);
  // Restores go in reverse order of the saves, inner first, which keeps the nesting the platform
  // requires.
  KeRestoreExtendedProcessorState(&inner);
  KeRestoreExtendedProcessorState(&outer);
  EXPECT_EQ(system.processor.OutstandingStateSaves(), 0);
  // The next single save fails. The count stays at zero, showing that a failed save leaves nothing
  // outstanding.
  system.processor.FailStateSaves(1);
  XSTATE_SAVE failed{};
  EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &failed), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(system.processor.OutstandingStateSaves(), 0);
}

// It builds its own System and nests two saves, then restores the outer one while the inner is
// still held. That is expected to end the process, so no status is checked.
void RestoreOutOfOrder() {
  kxsim::System system;
  XSTATE_SAVE outer{};
  XSTATE_SAVE inner{};
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
  KeRestoreExtendedProcessorState(&outer);
}

TEST(ProcessorDeathTest, RestoringOutOfOrderBreaksThePlatformRule) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RestoreOutOfOrder(), "restored out of order");
}

}  // namespace
