// The usage record in the registry of the Wine prefix: what kx_api_init finds
// and what each event leaves behind, including values written by another
// process and values that are damaged or of the wrong size.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/usage_record_store.h"
#include "testing/helper_process.h"
#include "testing/registry_values.h"

namespace {

const wchar_t kClientPath[] = L"C:\\Program Files\\Rally Pro\\bin\\rally_pro_x64.exe";

// GetModuleFileNameW returns the number of characters copied without the terminator, so the string
// is exactly this executable's path; on failure the length is 0 and the result is empty.
std::wstring SelfPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::wstring(self, length);
}

// Reads the raw stored value through the test registry helpers, so each test checks what the
// bridge calls actually left behind.
kxtest::StoredValue ReadValue() { return kxtest::ReadRegistryValue(kxtest::UsageRecordValue()); }

// ASSERT_TRUE here only leaves this helper on a failed write; the test records the failure and
// keeps running.
void WriteValue(const void* data, DWORD size, DWORD type = REG_BINARY) {
  ASSERT_TRUE(kxtest::WriteRegistryValue(kxtest::UsageRecordValue(), data, size, type));
}

// Deleting the whole key makes BridgeUsagePrepare find nothing stored.
void DeleteKey() { kxtest::DeleteRegistryKey(kxtest::UsageRecordValue()); }

// Another client's bridge, in a helper process: it fails to load the library
// once.
int PlayFailingClient(kxtest::HelperSide&) {
  // The helper names itself as the client, and it is the same executable as the parent, so the
  // parent test can rebuild the expected LastFailedClient from its own SelfPath.
  const std::wstring self = SelfPath();
  BridgeUsage usage{};
  BridgeUsagePrepare(usage, self.c_str());
  BridgeUsageLibraryLoadFailed(usage);
  return 0;
}
// The role name must match the one HelperProcess is started with; wmain dispatches to this
// function when the process is launched in that role.
const kxtest::HelperRole kFailingClientRole{L"failing-client", PlayFailingClient};

// Checks presence, REG_BINARY type and size as nonfatal expectations, then copies at most the
// buffer's size so a short or long value cannot overrun it, and unseals; a value that fails its
// checks yields a value-initialized record so the calling test can go on.
UsageRecord StoredRecord() {
  const kxtest::StoredValue value = ReadValue();
  EXPECT_TRUE(value.Present);
  EXPECT_EQ(value.Type, DWORD{REG_BINARY});
  EXPECT_EQ(value.Bytes.size(), kUsageRecordSize);
  UsageRecordBytes bytes{};
  std::memcpy(bytes.data(), value.Bytes.data(), std::min(value.Bytes.size(), bytes.size()));
  const std::optional<UsageRecord> record = UnsealUsageRecord(bytes);
  EXPECT_TRUE(record.has_value()) << "the stored record does not pass its checks";
  return record.value_or(UsageRecord{});
}

// Tests take this before and after an event to bracket the stamps the record stores.
std::uint32_t StampNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return UsageStamp({now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond});
}

// The expected RunSeed depends only on the local date, not the time.
std::uint16_t SeedToday() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return UsageRunSeed(now.wYear, now.wMonth, now.wDay);
}

class UsageRecordStore : public ::testing::Test {
 protected:
  // Clearing in both places keeps each test independent of test order and of anything a crashed
  // run left in the prefix.
  void SetUp() override { DeleteKey(); }
  void TearDown() override { DeleteKey(); }
};

TEST_F(UsageRecordStore, NothingStoredStartsAFreshRecordAndTheFirstLoadSavesIt) {
  // Taken before Prepare, so CreatedStamp and the first load stamp must not be earlier.
  const std::uint32_t before = StampNow();
  BridgeUsage usage{};
  BridgeUsagePrepare(usage, kClientPath);
  EXPECT_EQ(usage.Record.Tag, kUsageRecordTag);
  EXPECT_EQ(usage.Record.LowestInterfaceVersion, 0x100);
  EXPECT_EQ(usage.Record.HighestInterfaceVersion, 0x100);
  EXPECT_EQ(usage.Record.LowestBridgeVersion, 0x122);
  EXPECT_EQ(usage.Record.HighestBridgeVersion, 0x122);
  EXPECT_GE(usage.Record.CreatedStamp, before);
  EXPECT_EQ(usage.Record.DamageMark, 0);
  EXPECT_EQ(usage.Client, MakeClientName(u"C:\\Program Files\\Rally Pro\\bin\\rally_pro_x64.exe"));
  EXPECT_FALSE(ReadValue().Present);  // preparing alone writes nothing

  // The first event saves the record; with true, the load counts as a registered-path load, so
  // FirstOtherPathLoadStamp stays 0.
  BridgeUsageLibraryLoaded(usage, true);
  const std::uint32_t after = StampNow();
  const UsageRecord stored = StoredRecord();
  EXPECT_EQ(stored.RegisteredPathLoads, 1);
  EXPECT_GE(stored.FirstRegisteredPathLoadStamp, before);
  EXPECT_LE(stored.FirstRegisteredPathLoadStamp, after);
  EXPECT_EQ(stored.FirstOtherPathLoadStamp, 0u);
  EXPECT_EQ(stored.RunSeed, SeedToday());
  EXPECT_EQ(stored.CreatedStamp, usage.Record.CreatedStamp);
  // A byte-for-byte match shows the saved value is exactly the in-memory record after the event.
  EXPECT_EQ(std::memcmp(&stored, &usage.Record, sizeof stored), 0);
}

TEST_F(UsageRecordStore, EveryEventIsSavedAndReadByTheNextBridge) {
  BridgeUsage first{};
  BridgeUsagePrepare(first, kClientPath);
  BridgeUsageLibraryLoadFailed(first);
  BridgeUsageStartDeferred(first);
  BridgeUsageSwapScheduled(first, 2);
  BridgeUsageSwapScheduled(first, 4);
  BridgeUsageSwapScheduled(first, 8);
  // The failed load opened a failure run of one; this successful load closes it, giving
  // FailureRuns 1, CurrentRunFailures 0 and LongestRunFailures 1, and with false it counts as an
  // other-path load.
  BridgeUsageLibraryLoaded(first, false);

  BridgeUsage second{};
  // A different client reads the same record, so counts are shared across clients, not kept per
  // client.
  BridgeUsagePrepare(second, L"D:\\other.exe");
  const UsageRecord& r = second.Record;
  EXPECT_EQ(r.FailedLoads, 1);
  EXPECT_EQ(r.FailedLoadsBeforeAnySuccess, 1);
  EXPECT_EQ(r.LastFailedClient, first.Client);
  EXPECT_EQ(r.FailureRuns, 1);
  EXPECT_EQ(r.CurrentRunFailures, 0);  // ended by the load
  EXPECT_EQ(r.LongestRunFailures, 1);
  EXPECT_EQ(r.DeferredStarts, 1);
  EXPECT_EQ(r.UnloadSwaps, 1);
  EXPECT_EQ(r.ReloadSwaps, 1);
  EXPECT_EQ(r.StagedSwaps, 1);
  EXPECT_EQ(r.OtherPathLoads, 1);
  EXPECT_NE(r.FailureRunEndStamp, 0u);
  EXPECT_EQ(std::memcmp(&r, &first.Record, sizeof r), 0);
}

TEST_F(UsageRecordStore, AFailureInAnotherProcessReachesThisOne) {
  // Finish returning 0 means PlayFailingClient ran to completion in the helper process.
  kxtest::HelperProcess client(L"failing-client");
  ASSERT_TRUE(client.Ok());
  ASSERT_EQ(client.Finish(), 0u);

  BridgeUsage usage{};
  BridgeUsagePrepare(usage, kClientPath);
  EXPECT_EQ(usage.Record.FailedLoads, 1);
  // No load followed the helper's failure, so its run is still open at one.
  EXPECT_EQ(usage.Record.CurrentRunFailures, 1);
  EXPECT_EQ(usage.Record.DamageMark, 0);
  const std::wstring selfPath = SelfPath();
  EXPECT_EQ(usage.Record.LastFailedClient,
            MakeClientName(std::u16string(selfPath.begin(), selfPath.end())));
}

TEST_F(UsageRecordStore, ValueOfAnotherSizeIsRefusedWithoutDamageMark) {
  BridgeUsage writer{};
  BridgeUsagePrepare(writer, kClientPath);
  BridgeUsageStartDeferred(writer);
  const std::vector<std::uint8_t> good = ReadValue().Bytes;
  ASSERT_EQ(good.size(), kUsageRecordSize);

  struct Case {
    DWORD Size;
    DWORD Type;
  };
  // Sizes close to the record size, an empty value and a four-byte REG_DWORD; each must be dropped
  // silently, so the writer's deferred start is lost and no damage is marked.
  for (const Case c : {Case{151, REG_BINARY}, Case{153, REG_BINARY}, Case{0, REG_BINARY}, Case{4, REG_DWORD}}) {
    std::vector<std::uint8_t> value(good);
    // resize keeps the leading bytes of the good record and pads with 0xAA, so only size or type
    // differs from a valid value.
    value.resize(c.Size, 0xAA);
    WriteValue(value.data(), c.Size, c.Type);
    BridgeUsage usage{};
    BridgeUsagePrepare(usage, kClientPath);
    EXPECT_EQ(usage.Record.DeferredStarts, 0) << c.Size;
    EXPECT_EQ(usage.Record.DamageMark, 0) << c.Size;
    EXPECT_EQ(usage.Record.Flags, 0u) << c.Size;
    // The next event replaces the value with a whole record.
    BridgeUsageSwapScheduled(usage, 8);
    EXPECT_EQ(StoredRecord().StagedSwaps, 1) << c.Size;
  }
}

TEST_F(UsageRecordStore, DamagedValueIsRebuiltWithTheMarkThatThenStays) {
  BridgeUsage writer{};
  BridgeUsagePrepare(writer, kClientPath);
  BridgeUsageLibraryLoaded(writer, true);
  const std::vector<std::uint8_t> good = ReadValue().Bytes;
  ASSERT_EQ(good.size(), kUsageRecordSize);

  // A flipped bit in the data, the seed, a masking position and the check word.
  for (const std::size_t position : {std::size_t{0}, std::size_t{2}, std::size_t{37}, std::size_t{70},
                                     std::size_t{150}}) {
    std::vector<std::uint8_t> damaged(good);
    // XOR with 0x10 flips a single bit at the chosen position.
    damaged[position] ^= 0x10;
    WriteValue(damaged.data(), static_cast<DWORD>(damaged.size()));
    const std::uint32_t before = StampNow();
    BridgeUsage finder{};
    // A distinct client path shows DamageFinderClient names the bridge that found the damage, not
    // the one that wrote the value.
    BridgeUsagePrepare(finder, L"C:\\Finder\\finder.exe");
    EXPECT_EQ(finder.Record.DamageMark, 1) << position;
    EXPECT_EQ(finder.Record.Flags, kUsageRecordDamagedFlag) << position;
    EXPECT_GE(finder.Record.DamageFoundStamp, before) << position;
    EXPECT_EQ(finder.Record.DamageFoundStampCopy, finder.Record.DamageFoundStamp) << position;
    EXPECT_EQ(finder.Record.DamageFinderClient, MakeClientName(u"C:\\Finder\\finder.exe")) << position;
    EXPECT_EQ(finder.Record.RegisteredPathLoads, 0) << position;  // the old counts are gone
  }

  // The rebuilt record is saved at the next event and keeps its mark.
  BridgeUsage finder{};
  // Preparing writes nothing, so the stored value still holds the last loop's damaged bytes; this
  // finder rebuilds it again and the false load then saves the marked record with one other-path
  // load.
  BridgeUsagePrepare(finder, L"C:\\Finder\\finder.exe");
  BridgeUsageLibraryLoaded(finder, false);
  BridgeUsage later{};
  BridgeUsagePrepare(later, kClientPath);
  EXPECT_EQ(later.Record.DamageMark, 1);
  EXPECT_EQ(later.Record.Flags, kUsageRecordDamagedFlag);
  EXPECT_EQ(later.Record.OtherPathLoads, 1);
}

TEST_F(UsageRecordStore, MissingKeyIsCreatedByTheFirstEvent) {
  BridgeUsage usage{};
  // With a null client path the client name stays empty, and because of SetUp the key does not
  // exist yet.
  BridgeUsagePrepare(usage, nullptr);
  EXPECT_EQ(usage.Client, ClientName{});
  BridgeUsageLibraryLoadFailed(usage);
  const UsageRecord stored = StoredRecord();
  EXPECT_EQ(stored.FailedLoads, 1);
  EXPECT_EQ(stored.LastFailedClient, ClientName{});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int exitCode = 0;
  // When started as a helper, the matching role runs and its exit code is returned before any test
  // setup; otherwise the tests run.
  if (kxtest::RunHelperIfAsked({kFailingClientRole}, &exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
