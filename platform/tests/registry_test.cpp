// Registry keys and the partial value query's size rules.
#include <gtest/gtest.h>

#include <cstring>

#include "kxsim/system.h"
#include "platform/kernel.h"

namespace {

// Opens or creates a key in the constructor and, if that succeeded, closes the handle in the
// destructor, so open-handle counts fall back once the object leaves scope.
struct OpenKey {
  HANDLE handle = nullptr;
  NTSTATUS status;
  // The status field is set on both paths, so the destructor can rely on it.
  explicit OpenKey(const char16_t* path, bool create = false) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Creation asks for KEY_ALL_ACCESS through ZwCreateKey and makes a missing key, while the
    // plain open asks for KEY_READ and fails on one.
    status = create ? ZwCreateKey(&handle, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr)
                    : ZwOpenKey(&handle, KEY_READ, &oa);
  }
  ~OpenKey() {
    if (NT_SUCCESS(status)) ZwClose(handle);
  }
};

TEST(Registry, PartialQuerySizeRules) {
  kxsim::System system;
  // Values are put straight into the simulated registry, without any handle.
  system.registry.SetValue("\\Registry\\Machine\\Software\\Test", "Eight", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
  system.registry.SetValue("\\Registry\\Machine\\Software\\Test", "Nine", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  OpenKey key(u"\\REGISTRY\\MACHINE\\SOFTWARE\\test");  // names are case-insensitive
  ASSERT_EQ(key.status, STATUS_SUCCESS);

  // 20 bytes is the 12-byte fixed part of the partial information (as the needed sizes show: 12 +
  // 8 = 20, 12 + 9 = 21) plus 8 data bytes; alignas(4) lets the ULONG fields be read in place.
  alignas(4) uint8_t buffer[20];
  ULONG needed = 0;
  UNICODE_STRING name;
  // Value names match regardless of case, just as key paths do.
  RtlInitUnicodeString(&name, u"eight");
  EXPECT_EQ(ZwQueryValueKey(key.handle, &name, KeyValuePartialInformation, buffer, 20, &needed), STATUS_SUCCESS);
  EXPECT_EQ(needed, 20u);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  EXPECT_EQ(info->Type, REG_BINARY);
  EXPECT_EQ(info->DataLength, 8u);
  EXPECT_EQ(info->Data[7], 8);

  RtlInitUnicodeString(&name, u"Nine");
  // Nine data bytes need 21 bytes, one more than the buffer, so the call reports overflow and
  // gives the needed size.
  EXPECT_EQ(ZwQueryValueKey(key.handle, &name, KeyValuePartialInformation, buffer, 20, &needed),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 21u);
  EXPECT_EQ(info->DataLength, 9u);  // the fixed part is filled, the data does not fit

  // Eleven bytes cannot hold even the 12-byte fixed part, so the status is buffer-too-small rather
  // than overflow.
  EXPECT_EQ(ZwQueryValueKey(key.handle, &name, KeyValuePartialInformation, buffer, 11, &needed),
            STATUS_BUFFER_TOO_SMALL);
  RtlInitUnicodeString(&name, u"Missing");
  EXPECT_EQ(ZwQueryValueKey(key.handle, &name, KeyValuePartialInformation, buffer, 20, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Registry, OpenCreateAndInjectedFailure) {
  kxsim::System system;
  {
    OpenKey missing(u"\\Registry\\Machine\\Software\\Nope");
    EXPECT_EQ(missing.status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The deep key is created even though its parent Made did not exist before.
    OpenKey created(u"\\Registry\\Machine\\Software\\Made\\Deep", true);
    EXPECT_EQ(created.status, STATUS_SUCCESS);
    EXPECT_TRUE(system.registry.KeyExists("\\registry\\machine\\software\\made\\deep"));
    // KeyName keeps the spelling used at creation, while KeyExists matches the path in any case.
    EXPECT_EQ(system.registry.KeyName(created.handle), u"\\Registry\\Machine\\Software\\Made\\Deep");
    // From here on, opens whose path contains "\\Made" fail with the given status.
    system.registry.FailOpensContaining("\\Made", STATUS_ACCESS_DENIED);
    OpenKey refused(u"\\Registry\\Machine\\Software\\Made");
    EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
  }
  // Only created holds a handle, because the other two opens failed, and its destructor has closed
  // it by now.
  EXPECT_EQ(system.registry.OpenHandleCount(), 0u);
}

TEST(RegistryDeathTest, HandleLeftOpenIsReportedAtShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The key is opened straight through the registry and never closed, so destroying the System
  // reports the handle.
  EXPECT_DEATH(
      {
        kxsim::System system;
        system.registry.CreateKey("\\Registry\\Machine\\Software\\Leak");
        HANDLE h;
        system.registry.OpenKey(u"\\Registry\\Machine\\Software\\Leak", false, &h, nullptr);
      },
      "registry handle");
}

}  // namespace
