// Pool tracking with injected failures, and the error log as written.
#include <gtest/gtest.h>

#include <cstring>

#include "kxsim/driver_loader.h"
#include "kxsim/system.h"
#include "platform/kernel.h"

namespace {

// The four characters become the tag that the leak message in the death test below prints back as
// 'Test'.
constexpr ULONG kTag = MakePoolTag('T', 'e', 's', 't');

TEST(Pool, InjectedFailureHitsExactlyTheChosenAllocation) {
  kxsim::System system;
  // The test expects allocation number first + 1 to be the second allocation made after this point
  // (b), so the allocation numbered first is a, and counting starts from the allocations the
  // System has already made.
  const uint64_t first = system.pool.AllocationCount();
  system.pool.FailAllocationNumber(first + 1);
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
  void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
  void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  // Only a and c are outstanding, because the refused allocation left no block behind.
  EXPECT_EQ(system.pool.OutstandingBlocks(), 2u);
  EXPECT_EQ(static_cast<uint8_t*>(a)[0], 0xA5);  // new pool is not zeroed
  ExFreePoolWithTag(a, kTag);
  // ExFreePool takes no tag, so c is released without the tag comparison that the second death
  // test exercises.
  ExFreePool(c);
  EXPECT_EQ(system.pool.OutstandingBlocks(), 0u);
}

TEST(PoolDeathTest, LeakAndWrongTagAreFatal) {
  // The "threadsafe" style runs each death statement in a freshly started copy of the test binary
  // rather than a fork of this process, which suits a System that runs its own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block is never freed, so destroying the System reports it with its tag and size, and the
  // message is matched as a regular expression.
  EXPECT_DEATH(
      {
        kxsim::System system;
        ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
      },
      "pool block tag 'Test' size 24");
  EXPECT_DEATH(
      {
        kxsim::System system;
        void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
        ExFreePoolWithTag(p, MakePoolTag('O', 't', 'h', 'r'));
      },
      "free with tag");
}

// Message 0x40000001 has %1 filled with the driver's name and %2 with the packet's first insertion
// string, as the expected text shows, and the {0, nullptr} entry ends the table.
const kxsim::MessageTableEntry kMessages[] = {
    {0x40000001, u"Hello from %1: %2.\r\n"},
    {0, nullptr},
};

NTSTATUS EntryDoingNothing(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST(ErrorLog, EntryIsDecodedAndRenderedWithTheDriversMessages) {
  kxsim::System system;
  auto driver = kxsim::LoadDriver(system, "testdrv", EntryDoingNothing, kMessages);
  const char16_t text[] = u"abc";
  // The packet header plus 4 bytes of dump data plus 8 bytes of string: u"abc" with its NUL is 4
  // char16_t of 2 bytes each.
  const UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + 4 + sizeof text;
  auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&driver->object, size));
  ASSERT_NE(packet, nullptr);
  // Only the fixed header is zeroed, so the string region is set by the memcpy below.
  std::memset(packet, 0, sizeof *packet);
  packet->ErrorCode = 0x40000001;
  packet->DumpDataSize = 4;
  packet->DumpData[0] = 0xDBDBDBDB;
  packet->NumberOfStrings = 1;
  // The string goes 48 bytes into the packet, where the memcpy below writes it, and 48 + sizeof
  // text must stay within size.
  packet->StringOffset = 48;
  std::memcpy(reinterpret_cast<uint8_t*>(packet) + 48, text, sizeof text);
  IoWriteErrorLogEntry(packet);
  auto entries = system.eventLog.Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The message's trailing "\r\n" is not part of the rendered text.
  EXPECT_EQ(entries[0].text, "Hello from testdrv: abc.");
  EXPECT_EQ(entries[0].dumpData, std::vector<uint32_t>{0xDBDBDBDB});
  EXPECT_EQ(entries[0].packetSize, size);

  EXPECT_EQ(IoAllocateErrorLogEntry(&driver->object, 241), nullptr);  // above the maximum
  // Only the next error log allocation is refused, so the one after it succeeds.
  system.FailErrorLogAllocations(1);
  EXPECT_EQ(IoAllocateErrorLogEntry(&driver->object, 60), nullptr);
  void* unused = IoAllocateErrorLogEntry(&driver->object, 60);
  ASSERT_NE(unused, nullptr);
  // An entry that was allocated but never written is handed back with IoFreeErrorLogEntry.
  IoFreeErrorLogEntry(unused);
  kxsim::UnloadDriver(*driver);
}

}  // namespace
