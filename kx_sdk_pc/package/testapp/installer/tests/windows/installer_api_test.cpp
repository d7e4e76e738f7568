// The exported installer interface under Wine: the real registry of the test
// prefix, real processes and the registry's change notification. The program
// is mapped the way an installer maps it; other processes are this test
// program started again as helpers.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

#include "common/program_constants.h"
#include "installer/install_code.h"
#include "installer/installer_texts.h"
#include "installer/installer_window.h"
#include "installer/window_calendar.h"
#include "test_support.h"

namespace {

// The whole suite shares one set of exports. Each test starts and ends with no window, so one
// test's record never reaches the next.
class InstallerApi : public ::testing::Test {
 protected:
  // Loaded once for the suite. SetUp treats a null Module as the program or one of its exports
  // being missing.
  static void SetUpTestSuite() { api_ = LoadInstallerExports(); }

  void SetUp() override {
    ASSERT_NE(api_.Module, nullptr) << "kx_sdk_api_lib_testapp_x64.exe or one of its exports is missing";
    // When no record exists, End returns FAIL, and that result is ignored here.
    api_.End();  // start without a window; a missing one is fine
  }
  void TearDown() override {
    // Skipped when loading failed, so nothing is called through a missing export.
    if (api_.Module != nullptr) api_.End();
  }

  // What kx_sdk_installer_query_timeout returns, in the order it returns it.
  using Query = InstallWindowQuery;

  Query QueryNow() {
    // Outputs start with garbage so that the interface must fill each one.
    Query q{0xDEAD, 0xDEAD, 0xDEAD, {1, 2, 3, 4, 5, 6, 7}, 0xDEAD};
    // Code takes the return value, and the four other fields are filled through the pointers.
    q.Code = api_.QueryTimeout(&q.Mode, &q.Duration, &q.Start, &q.Seconds);
    return q;
  }

  static InstallerExports api_;
};

// Definition of the static member shared by all tests of the suite and its subclasses.
InstallerExports InstallerApi::api_;

// A zeroed time has year 0, which is no valid start, so the tests use it to mean that no window
// was reported.
bool IsZeroTime(const kx_sdk_installer_time& t) { return SameWindowTime(t, kx_sdk_installer_time{}); }

// The stored window record, byte for byte, in the given registry view.
std::vector<uint8_t> StoredRecord(REGSAM view) {
  // View selects the 32-bit or 64-bit registry view. A missing value reads as no bytes, which
  // RecordLivesInThe32BitViewOnly relies on.
  kxtest::RegistryValueAt at = kxtest::WindowRecordValue();
  at.View = view;
  return kxtest::ReadRegistryValue(at).Bytes;
}

bool WriteStoredRecord(const void* data, DWORD size, DWORD type = REG_BINARY) {
  // Writes to the location WindowRecordValue gives, with binary as the default type. Other tests
  // pass other types on purpose.
  return kxtest::WriteRegistryValue(kxtest::WindowRecordValue(), data, size, type);
}

// ---------------------------------------------------------------------------
// Arguments and texts

TEST_F(InstallerApi, BeginChecksItsArguments) {
  // The largest accepted mode and duration, starting now, give a window in progress. It is the
  // state that the rejected calls below must leave untouched.
  EXPECT_EQ(api_.Begin(15, 43199, nullptr), KX_SDK_INSTALLER_OK);
  const Query before = QueryNow();
  ASSERT_EQ(before.Code, KX_SDK_INSTALLER_IN_PROGRESS);

  struct Case {
    uint32_t Mode;
    uint32_t Duration;
    kx_sdk_installer_time Start;
    bool WithStart;
  };
  // Each case breaks one rule: mode above 15, duration 0 or 43200, or a start outside the
  // calendar. WithStart false passes a null start.
  const Case rejected[] = {
      {16, 10, {}, false},
      {0, 0, {}, false},
      {0, 43200, {}, false},
      {0xFFFFFFFF, 10, {}, false},
      {0, 10, {2023, 2, 29, 0, 0, 0, 0}, true},
      {0, 10, {2501, 1, 1, 0, 0, 0, 0}, true},
      {0, 10, {1979, 12, 31, 0, 0, 0, 0}, true},
      {0, 10, {2024, 13, 1, 0, 0, 0, 0}, true},
      {0, 10, {2024, 6, 31, 0, 0, 0, 0}, true},
      {0, 10, {2024, 6, 1, 24, 0, 0, 0}, true},
      {0, 10, {2024, 6, 1, 0, 60, 0, 0}, true},
      {0, 10, {2024, 6, 1, 0, 0, 60, 0}, true},
      {0, 10, {2024, 6, 1, 0, 0, 0, 1000}, true},
  };
  for (const Case& c : rejected) {
    EXPECT_EQ(api_.Begin(c.Mode, c.Duration, c.WithStart ? &c.Start : nullptr), KX_SDK_INSTALLER_INVALID_ARGUMENTS)
        << c.Mode << " " << c.Duration << " " << c.Start.year << "-" << c.Start.month << "-" << c.Start.day;
  }
  // A rejected call leaves the previous window alone.
  const Query after = QueryNow();
  EXPECT_EQ(after.Code, KX_SDK_INSTALLER_IN_PROGRESS);
  EXPECT_EQ(after.Mode, 15u);
  EXPECT_EQ(after.Duration, 43199u);
  EXPECT_TRUE(SameWindowTime(after.Start, before.Start));

  // 29 February 2024 is a real date, and the query returns the start field for field.
  const kx_sdk_installer_time leapDay{2024, 2, 29, 10, 0, 0, 0};
  EXPECT_EQ(api_.Begin(1, 10, &leapDay), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(SameWindowTime(QueryNow().Start, leapDay));
}

TEST_F(InstallerApi, QueryRejectsEveryMissingOutput) {
  uint32_t mode = 7, duration = 7, seconds = 7;
  kx_sdk_installer_time start{};
  EXPECT_EQ(api_.QueryTimeout(nullptr, &duration, &start, &seconds), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.QueryTimeout(&mode, nullptr, &start, &seconds), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.QueryTimeout(&mode, &duration, nullptr, &seconds), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.QueryTimeout(&mode, &duration, &start, nullptr), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  // Mode still holds 7 after the three calls where it was given. Outputs are therefore checked
  // before anything is written.
  EXPECT_EQ(mode, 7u);
}

// The texts themselves are checked against the list in the record tests;
// here, that the export hands out those static texts for every code.
TEST_F(InstallerApi, ErrorTextsAreTheStaticTexts) {
  // Thirteen codes, including two past 10. The cast is needed because InstallerResultText returns
  // UTF-16 while the export returns wchar_t, and EXPECT_STREQ compares their contents.
  for (const uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(api_.GetErrorStr(code), reinterpret_cast<const wchar_t*>(InstallerResultText(code))) << code;
  }
}

// ---------------------------------------------------------------------------
// The window over time. Starts lie relative to the current UTC time, so no
// test waits for a window to pass; the bounds on seconds only absorb a slow
// machine.

TEST_F(InstallerApi, WindowIsPlannedInProgressOrEnded) {
  // Allows up to 120 s between begin and query on a slow machine.
  constexpr uint32_t kSlack = 120;
  struct Case {
    const char* Name;
    int64_t StartOffset;
    uint32_t Duration;
    uint32_t Code;
    uint32_t Seconds;  // expected value, give or take kSlack in the direction time runs
  };
  // Start offsets are relative to now. The third case started two hours ago and lasts one hour, so
  // it ended an hour ago. A year ahead still fits in 32 bits.
  const Case cases[] = {
      {"planned in an hour", 3600, 600, KX_SDK_INSTALLER_PLANNED, 3600},
      {"started ten minutes ago", -600, 3600, KX_SDK_INSTALLER_IN_PROGRESS, 600},
      {"ended an hour ago", -7200, 3600, KX_SDK_INSTALLER_TIME_OUT, 3600},
      {"planned in a year", 366LL * 86400, 60, KX_SDK_INSTALLER_PLANNED, 366u * 86400},
  };
  for (const Case& c : cases) {
    const kx_sdk_installer_time start = UtcNowPlusSeconds(c.StartOffset);
    ASSERT_EQ(api_.Begin(4, c.Duration, &start), KX_SDK_INSTALLER_OK) << c.Name;
    const Query q = QueryNow();
    EXPECT_EQ(q.Code, c.Code) << c.Name;
    EXPECT_EQ(q.Mode, 4u) << c.Name;
    EXPECT_EQ(q.Duration, c.Duration) << c.Name;
    EXPECT_TRUE(SameWindowTime(q.Start, start)) << c.Name;
    // Seconds until a start can only shrink while the test runs, so the expected value is an upper
    // bound. Elapsed counts only grow, so there it is a lower bound.
    if (c.Code == KX_SDK_INSTALLER_PLANNED) {
      EXPECT_LE(q.Seconds, c.Seconds) << c.Name;
      EXPECT_GE(q.Seconds, c.Seconds - kSlack) << c.Name;
    } else {
      EXPECT_GE(q.Seconds, c.Seconds) << c.Name;
      EXPECT_LE(q.Seconds, c.Seconds + kSlack) << c.Name;
    }
  }
}

TEST_F(InstallerApi, WindowStartingNowRunsForItsDuration) {
  // A null start means now, so the elapsed seconds stay near zero.
  ASSERT_EQ(api_.Begin(2, 600, nullptr), KX_SDK_INSTALLER_OK);
  Query q = QueryNow();
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_IN_PROGRESS);
  EXPECT_LE(q.Seconds, 120u);
  EXPECT_EQ(q.Mode, 2u);
  EXPECT_EQ(q.Duration, 600u);
  const kx_sdk_installer_time now = UtcNowPlusSeconds(0);
  // The null start was taken as the current UTC time. Only the year is compared with a fresh
  // reading.
  EXPECT_EQ(q.Start.year, now.year);

  // The same window seen 600 seconds later: it has just ended.
  const kx_sdk_installer_time tenMinutesAgo = UtcNowPlusSeconds(-600);
  // A start 600 s ago with a 600 s duration lands exactly on the end: timed out, with the seconds
  // since the end near zero.
  ASSERT_EQ(api_.Begin(2, 600, &tenMinutesAgo), KX_SDK_INSTALLER_OK);
  q = QueryNow();
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_TIME_OUT);
  EXPECT_LE(q.Seconds, 120u);
}

TEST_F(InstallerApi, EndRemovesTheWindowOnce) {
  ASSERT_EQ(api_.Begin(8, 60, nullptr), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api_.End(), KX_SDK_INSTALLER_OK);
  const Query q = QueryNow();
  // With the record gone, the query reports done and zeroes every output.
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_DONE);
  EXPECT_EQ(q.Mode, 0u);
  EXPECT_EQ(q.Duration, 0u);
  EXPECT_EQ(q.Seconds, 0u);
  EXPECT_TRUE(IsZeroTime(q.Start));
  EXPECT_EQ(api_.End(), KX_SDK_INSTALLER_FAIL);  // nothing left to delete
}

TEST_F(InstallerApi, RecordLivesInThe32BitViewOnly) {
  ASSERT_EQ(api_.Begin(1, 30, nullptr), KX_SDK_INSTALLER_OK);
  // Begin writes the 16-byte record to the 32-bit view, and the 64-bit view holds no value.
  EXPECT_EQ(StoredRecord(KEY_WOW64_32KEY).size(), kInstallCodeSize);
  EXPECT_TRUE(StoredRecord(KEY_WOW64_64KEY).empty());
}

TEST_F(InstallerApi, MissingKeyIsDriverNotFound) {
  // Deleting the whole key, not only the value, gives driver not found rather than done.
  kxtest::DeleteRegistryKey(kxtest::WindowRecordValue());
  const Query q = QueryNow();
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_DRIVER_NOT_FOUND);
  EXPECT_EQ(q.Mode, 0u);
  EXPECT_TRUE(IsZeroTime(q.Start));
  // begin creates the key again.
  EXPECT_EQ(api_.Begin(1, 30, nullptr), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(QueryNow().Code, KX_SDK_INSTALLER_IN_PROGRESS);
}

// ---------------------------------------------------------------------------
// Stored values that are not a good record

TEST_F(InstallerApi, StoredValueOfWrongSizeFails) {
  // Takes a genuine record written by begin, so that only the size differs from a good one.
  const std::vector<uint8_t> good = [&] {
    EXPECT_EQ(api_.Begin(2, 600, nullptr), KX_SDK_INSTALLER_OK);
    return StoredRecord(KEY_WOW64_32KEY);
  }();
  ASSERT_EQ(good.size(), 16u);
  // Sizes on either side of 16, plus empty and much larger values. Resizing truncates the record
  // or pads it with zeros.
  for (const DWORD size : {0u, 1u, 15u, 17u, 64u}) {
    std::vector<uint8_t> value(good);
    value.resize(size, 0);
    ASSERT_TRUE(WriteStoredRecord(value.data(), size));
    const Query q = QueryNow();
    // Any size but 16 fails before the check value is looked at, and the outputs stay zeroed.
    EXPECT_EQ(q.Code, KX_SDK_INSTALLER_FAIL) << size;
    EXPECT_EQ(q.Mode, 0u);
    EXPECT_TRUE(IsZeroTime(q.Start));
  }
}

TEST_F(InstallerApi, StoredGarbageFailsTheCheckWhateverItsType) {
  const uint8_t garbage[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                               0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
  // The type is not looked at: the check value decides.
  for (const DWORD type : {DWORD{REG_BINARY}, DWORD{REG_SZ}, DWORD{REG_NONE}}) {
    // The same 16 garbage bytes are stored under three value types.
    ASSERT_TRUE(WriteStoredRecord(garbage, sizeof garbage, type));
    const Query q = QueryNow();
    // A failed check leaves every output at zero, not only the mode.
    EXPECT_EQ(q.Code, KX_SDK_INSTALLER_CRC_FAIL) << type;
    EXPECT_EQ(q.Mode, 0u);
    EXPECT_EQ(q.Duration, 0u);
    EXPECT_EQ(q.Seconds, 0u);
    EXPECT_TRUE(IsZeroTime(q.Start));
  }
}

TEST_F(InstallerApi, EveryFlippedBitOfAStoredRecordFailsTheCheck) {
  ASSERT_EQ(api_.Begin(4, 1234, nullptr), KX_SDK_INSTALLER_OK);
  const std::vector<uint8_t> good = StoredRecord(KEY_WOW64_32KEY);
  ASSERT_EQ(good.size(), 16u);
  // The same flip as in the record unit test, this time through the registry and the exported
  // query.
  for (size_t byte = 1; byte < 16; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> damaged(good);
      damaged[byte] ^= static_cast<uint8_t>(1 << bit);
      ASSERT_TRUE(WriteStoredRecord(damaged.data(), 16));
      EXPECT_EQ(QueryNow().Code, KX_SDK_INSTALLER_CRC_FAIL) << byte << ":" << bit;
    }
  }
}

TEST_F(InstallerApi, InvalidStoredDateIsReportedWithItsFields) {
  // Written by a foreign writer with a correct check value: 31 April.
  const InstallWindow window{8, 900, {2030, 4, 31, 10, 20, 30, 400}};
  // EncodeInstallCode stores a check-valid record with a start that begin would refuse, here 31
  // April.
  const InstallCodeBytes stored = EncodeInstallCode(0x5A, window);
  ASSERT_TRUE(WriteStoredRecord(stored.data(), 16));
  const Query q = QueryNow();
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_INVALID_DATE);
  EXPECT_EQ(q.Mode, 8u);
  EXPECT_EQ(q.Duration, 900u);
  EXPECT_TRUE(SameWindowTime(q.Start, window.Start));
  // For an invalid date the export still returns mode, duration and start, but leaves Seconds at
  // zero.
  EXPECT_EQ(q.Seconds, 0u);
}

// ---------------------------------------------------------------------------
// Two processes

TEST_F(InstallerApi, WindowWrittenByOneProcessIsReadByAnother) {
  const kx_sdk_installer_time start = UtcNowPlusSeconds(1800);
  // The writer is a helper process, so the record reaches this process only through the shared
  // registry.
  kxtest::InstallerProcess writer;
  ASSERT_TRUE(writer.Ok());
  ASSERT_EQ(writer.Begin(8, 4321, &start), KX_SDK_INSTALLER_OK);
  const Query q = QueryNow();
  EXPECT_EQ(q.Code, KX_SDK_INSTALLER_PLANNED);
  EXPECT_EQ(q.Mode, 8u);
  EXPECT_EQ(q.Duration, 4321u);
  EXPECT_TRUE(SameWindowTime(q.Start, start));
}

// The watcher's latest report.
WatchReport LatestReport(const HelperProcess& watcher) {
  WatchReport report;
  // The mailbox holds raw bytes, so the report is copied into a properly typed local.
  std::memcpy(&report, watcher.Mailbox().Data, sizeof report);
  return report;
}

// Waits until the watcher's latest report satisfies `done`.
template <typename Predicate>
bool WaitForReport(HelperProcess& watcher, Predicate done) {
  // The deadline covers the whole wait. The remaining time is recomputed on every pass, so
  // repeated reports cannot stretch it.
  const ULONGLONG deadline = GetTickCount64() + kFailureTimeoutMs;
  // Sequence 0 means nothing has been reported yet. Otherwise the loop waits for each new report
  // until one satisfies the predicate.
  while (watcher.Mailbox().Sequence == 0 || !done(LatestReport(watcher))) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline || !watcher.WaitReport(static_cast<DWORD>(deadline - now))) return false;
  }
  return true;
}

TEST_F(InstallerApi, ChangeReachesAWatcherInAnotherProcess) {
  // The watch role registers for changes and writes each callback's arguments into its mailbox.
  // WaitReady waits until that has happened.
  HelperProcess watcher(L"watch");
  ASSERT_TRUE(watcher.WaitReady());

  const kx_sdk_installer_time start = UtcNowPlusSeconds(-60);
  // The start a minute ago is why at least 60 elapsed seconds are expected below.
  ASSERT_EQ(api_.Begin(2, 900, &start), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitForReport(watcher, [&](const WatchReport& r) {
    return r.Code == KX_SDK_INSTALLER_IN_PROGRESS && r.Duration == 900;
  }));
  WatchReport report = LatestReport(watcher);
  EXPECT_EQ(report.Mode, 2u);
  EXPECT_TRUE(SameWindowTime(report.Start, start));
  EXPECT_GE(report.Seconds, 60u);
  // The user value given at registration must reach the callback unchanged.
  EXPECT_EQ(report.UserValue, kWatchUserValue);

  // A quick series of changes: the watcher ends on the last one.
  for (uint32_t duration = 100; duration <= 500; duration += 100) {
    ASSERT_EQ(api_.Begin(4, duration, &start), KX_SDK_INSTALLER_OK);
  }
  EXPECT_TRUE(WaitForReport(watcher, [](const WatchReport& r) { return r.Duration == 500; }));
  report = LatestReport(watcher);
  EXPECT_EQ(report.Code, KX_SDK_INSTALLER_IN_PROGRESS);
  EXPECT_EQ(report.Mode, 4u);

  ASSERT_EQ(api_.End(), KX_SDK_INSTALLER_OK);
  // Withdrawing the window must be reported as done, with every field zeroed.
  EXPECT_TRUE(WaitForReport(watcher, [](const WatchReport& r) { return r.Code == KX_SDK_INSTALLER_DONE; }));
  report = LatestReport(watcher);
  EXPECT_EQ(report.Mode, 0u);
  EXPECT_EQ(report.Duration, 0u);
  EXPECT_TRUE(IsZeroTime(report.Start));

  EXPECT_EQ(watcher.Finish(), KX_SDK_INSTALLER_OK);  // the helper's unregister result
}

// ---------------------------------------------------------------------------
// Registration in this process

struct CallbackProbe {
  // Auto-reset, so each WaitForCallback consumes exactly one call.
  HANDLE Entered;   // set by each callback call
  // Manual-reset, so once it is set every held call and every later one passes.
  HANDLE Release;   // the callback waits for it when Hold is set
  // Read on the watcher thread and set by the test thread, hence volatile.
  volatile LONG Hold;
  volatile LONG Calls;
  // One-shot: the callback clears it with a compare-exchange, so only its first call unregisters.
  volatile LONG UnregisterFromCallback;  // when set, the callback unregisters
  uint32_t LastCode;
  uint32_t LastDuration;
  uint32_t UnregisterResult;
  uint64_t UserValue;
};

CallbackProbe g_probe;
// ProbeCallback is a free function without access to the fixture, so it reaches the export through
// this copy.
kx_sdk_installer_unregister_changes_fn g_unregister;

uint32_t ProbeCallback(uint32_t code, uint32_t, uint32_t duration, const kx_sdk_installer_time*, uint32_t,
                       uint64_t userValue) {
  g_probe.LastCode = code;
  g_probe.LastDuration = duration;
  g_probe.UserValue = userValue;
  // Atomically swaps 1 for 0, so only one callback call ever sees the flag set.
  if (InterlockedCompareExchange(&g_probe.UnregisterFromCallback, 0, 1) == 1) {
    g_probe.UnregisterResult = g_unregister();
  }
  InterlockedIncrement(&g_probe.Calls);
  // Entered is set after the fields are written, so a test that has waited for it reads the new
  // values.
  SetEvent(g_probe.Entered);
  // The wait is bounded by kFailureTimeoutMs, so a test that fails before releasing cannot hold
  // the watcher forever.
  if (g_probe.Hold) WaitForSingleObject(g_probe.Release, kFailureTimeoutMs);
  return 12345;  // ignored
}

class InstallerRegistration : public InstallerApi {
 protected:
  void SetUp() override {
    InstallerApi::SetUp();
    // Each test starts from a clean probe with fresh events.
    g_probe = CallbackProbe{};
    g_probe.Entered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_probe.Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_unregister = api_.UnregisterChanges;
  }
  void TearDown() override {
    // The release comes first, so a held callback returns and unregister can succeed.
    SetEvent(g_probe.Release);
    UnregisterEventually();
    CloseHandle(g_probe.Entered);
    CloseHandle(g_probe.Release);
    InstallerApi::TearDown();
  }

  // A watcher that is finishing a callback needs a moment to stop: retry a
  // bounded number of times (each try waits at most 250 ms inside).
  uint32_t UnregisterEventually() {
    uint32_t result = KX_SDK_INSTALLER_FAIL;
    // 120 attempts of at most 250 ms each bound the wait at about 30 s.
    for (int attempt = 0; attempt < 120 && result != KX_SDK_INSTALLER_OK; ++attempt) result = api_.UnregisterChanges();
    return result;
  }

  bool WaitForCallback() { return WaitForSingleObject(g_probe.Entered, kFailureTimeoutMs) == WAIT_OBJECT_0; }
};

// Unregister without a registration fails and a null callback is rejected. A second register while
// one stands fails, and so does a second unregister. After unregistering, registering works again.
TEST_F(InstallerRegistration, OneRegistrationPerProcess) {
  EXPECT_EQ(api_.UnregisterChanges(), KX_SDK_INSTALLER_FAIL);  // nothing registered
  EXPECT_EQ(api_.RegisterChanges(nullptr, 0), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.RegisterChanges(ProbeCallback, 1), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api_.RegisterChanges(ProbeCallback, 2), KX_SDK_INSTALLER_FAIL);
  EXPECT_EQ(api_.UnregisterChanges(), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api_.UnregisterChanges(), KX_SDK_INSTALLER_FAIL);
  EXPECT_EQ(api_.RegisterChanges(ProbeCallback, 3), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api_.UnregisterChanges(), KX_SDK_INSTALLER_OK);
}

TEST_F(InstallerRegistration, RegisteredAgainTheWatcherStillReports) {
  kxtest::InstallerProcess writer;
  ASSERT_TRUE(writer.Ok());
  // The round number is both the user value and a tenth of the duration, so each round's callback
  // can be told apart from stale ones.
  for (uint64_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(api_.RegisterChanges(ProbeCallback, round), KX_SDK_INSTALLER_OK);
    // A window written by another process reaches this process's watcher.
    const kx_sdk_installer_time start = UtcNowPlusSeconds(600);
    ASSERT_EQ(writer.Begin(1, static_cast<uint32_t>(round * 10), &start), KX_SDK_INSTALLER_OK);
    ASSERT_TRUE(WaitForCallback()) << "round " << round;
    EXPECT_EQ(g_probe.LastCode, KX_SDK_INSTALLER_PLANNED);
    EXPECT_EQ(g_probe.LastDuration, round * 10);
    EXPECT_EQ(g_probe.UserValue, round);
    // Retried because the watcher may still be finishing the callback just received.
    ASSERT_EQ(UnregisterEventually(), KX_SDK_INSTALLER_OK);
  }
}

// On a machine where no installer has run yet the record's key does not
// exist; the first window written must still reach a watcher started before
// it.
TEST_F(InstallerRegistration, AWatcherStartedBeforeTheKeyExistsStillReports) {
  // The whole key is deleted, so the watcher starts while there is no key to watch.
  kxtest::DeleteRegistryKey(kxtest::WindowRecordValue());
  kxtest::InstallerProcess writer;
  ASSERT_TRUE(writer.Ok());
  ASSERT_EQ(api_.RegisterChanges(ProbeCallback, 9), KX_SDK_INSTALLER_OK);
  ASSERT_EQ(writer.Begin(4, 40, nullptr), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitForCallback());
  EXPECT_EQ(g_probe.LastCode, KX_SDK_INSTALLER_IN_PROGRESS);
  EXPECT_EQ(g_probe.LastDuration, 40u);
  EXPECT_EQ(g_probe.UserValue, 9u);

  // Once the key exists the watcher follows its changes as notified.
  ASSERT_EQ(writer.Begin(4, 50, nullptr), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitForCallback());
  EXPECT_EQ(g_probe.LastDuration, 50u);
}

TEST_F(InstallerRegistration, UnregisterWhileTheCallbackRuns) {
  ASSERT_EQ(api_.RegisterChanges(ProbeCallback, 7), KX_SDK_INSTALLER_OK);
  // Keeps the callback blocked until Release is set.
  g_probe.Hold = 1;
  ASSERT_EQ(api_.Begin(2, 100, nullptr), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitForCallback());
  // The watcher is inside the callback: it cannot stop within 250 ms, and
  // the registration stays.
  EXPECT_EQ(api_.UnregisterChanges(), KX_SDK_INSTALLER_FAIL);
  // The registration still stands, so a second one is refused.
  EXPECT_EQ(api_.RegisterChanges(ProbeCallback, 8), KX_SDK_INSTALLER_FAIL);
  // Once the callback returns, the watcher leaves and unregister succeeds.
  SetEvent(g_probe.Release);
  EXPECT_EQ(UnregisterEventually(), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api_.RegisterChanges(ProbeCallback, 9), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(UnregisterEventually(), KX_SDK_INSTALLER_OK);
}

TEST_F(InstallerRegistration, UnregisterFromInsideTheCallback) {
  ASSERT_EQ(api_.RegisterChanges(ProbeCallback, 7), KX_SDK_INSTALLER_OK);
  // The callback will call unregister on the watcher thread itself.
  g_probe.UnregisterFromCallback = 1;
  ASSERT_EQ(api_.Begin(2, 100, nullptr), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitForCallback());
  // The watcher cannot wait for itself: the call fails instead of hanging.
  EXPECT_EQ(g_probe.UnregisterResult, KX_SDK_INSTALLER_FAIL);
  // The unregister inside the callback failed, so the registration remains and has to be removed
  // from this thread.
  EXPECT_EQ(UnregisterEventually(), KX_SDK_INSTALLER_OK);
}

// ---------------------------------------------------------------------------
// Processes holding the library

class InstallerProcesses : public InstallerApi {
 protected:
  void SetUp() override {
    InstallerApi::SetUp();
    // Two folders with a copy of the test library each.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (int i = 0; i < 2; ++i) {
      // Folder names carry the process id and an index, so concurrent test runs do not collide.
      folder_[i] = std::wstring(temp) + L"kx_installer_test_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                   std::to_wstring(i) + L"\\";
      // The result is not checked: an existing folder serves as well, and the copy below asserts.
      CreateDirectoryW(folder_[i].c_str(), nullptr);
      library_[i] = folder_[i] + L"kx_api_lib_x64.dll";
      // FALSE lets CopyFileW overwrite a copy left over in the folder.
      ASSERT_TRUE(CopyFileW(BesideProgram(L"installer_test\\kx_api_lib_x64.dll").c_str(), library_[i].c_str(),
                            FALSE))
          << GetLastError();
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) {
      // Files are deleted first, because RemoveDirectoryW only removes an empty folder.
      DeleteFileW(library_[i].c_str());
      RemoveDirectoryW(folder_[i].c_str());
    }
    InstallerApi::TearDown();
  }

  std::vector<uint32_t> Listed(uint32_t expectedCode, const wchar_t* path32, const wchar_t* path64) {
    // Starts with a nonzero sentinel, so a 0 afterwards proves the export wrote it.
    uint64_t address = 0xDEADBEEF;
    EXPECT_EQ(api_.CheckAccess(path32, path64, &address), expectedCode);
    if (address == 0) return {};
    const auto* block = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(address));
    // The block is a count followed by that many process ids. It stays valid only until the next
    // CheckAccess, so it is copied out at once.
    return std::vector<uint32_t>(block + 1, block + 1 + block[0]);
  }

  std::wstring folder_[2];
  std::wstring library_[2];
};

TEST_F(InstallerProcesses, NobodyHoldsAnUnusedLibrary) {
  uint64_t address = 0xDEADBEEF;
  EXPECT_EQ(api_.CheckAccess(library_[0].c_str(), library_[1].c_str(), &address), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(address, 0u);
}

TEST_F(InstallerProcesses, ListsExactlyTheProcessesHoldingTheLibrary) {
  // In these tests the hold role's first argument is the library to load and its second is a
  // window title, with "-" meaning none of either.
  HelperProcess holder(L"hold", {library_[0], L"-"});
  HelperProcess other(L"hold", {library_[1], L"-"});
  HelperProcess idle(L"hold", {L"-", L"-"});
  for (HelperProcess* helper : {&holder, &other, &idle}) ASSERT_TRUE(helper->WaitReady());

  // Either argument finds it, whatever the case of the path.
  std::wstring upper = library_[0];
  // An upper-case copy of the path shows that matching ignores case.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  // Null for the 32-bit path with the real 64-bit one, the real 32-bit path with a 64-bit path
  // that does not exist, and an empty 32-bit path with the upper-cased one. Each must list only
  // holder.
  for (const auto& [path32, path64] : {std::pair<const wchar_t*, const wchar_t*>{nullptr, library_[0].c_str()},
                                       {library_[0].c_str(), L"C:\\nowhere\\kx_api_lib_x64.dll"},
                                       {L"", upper.c_str()}}) {
    EXPECT_EQ(Listed(KX_SDK_INSTALLER_LIBRARY_IN_USE, path32, path64), std::vector<uint32_t>{holder.Id()});
  }
  // Both copies: both holders, nobody else.
  std::vector<uint32_t> both = Listed(KX_SDK_INSTALLER_LIBRARY_IN_USE, library_[0].c_str(), library_[1].c_str());
  // The order of the process ids is not fixed, so both lists are sorted before comparing.
  std::sort(both.begin(), both.end());
  std::vector<uint32_t> expected{holder.Id(), other.Id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);

  EXPECT_EQ(holder.Finish(), 0u);
  // Once holder has exited, nobody holds library_[0]: OK with an empty list.
  EXPECT_TRUE(Listed(KX_SDK_INSTALLER_OK, library_[0].c_str(), L"").empty());
  EXPECT_EQ(other.Finish(), 0u);
  EXPECT_EQ(idle.Finish(), 0u);
}

TEST_F(InstallerProcesses, DefaultPathIsTheRegisteredOne) {
  HelperProcess holder(L"hold", {library_[0], L"-"});
  ASSERT_TRUE(holder.WaitReady());
  // Registered in the 64-bit view with an environment variable in the path.
  SetEnvironmentVariableW(L"KX_INSTALLER_TEST_FOLDER", folder_[0].c_str());
  const std::wstring registered = L"%KX_INSTALLER_TEST_FOLDER%kx_api_lib_x64.dll";
  ASSERT_TRUE(kxtest::RegisterLibrary(registered, REG_EXPAND_SZ, KEY_WOW64_64KEY));

  // An empty string means no path. Null means the registered path, here the 64-bit one with its
  // variable expanded.
  EXPECT_EQ(Listed(KX_SDK_INSTALLER_LIBRARY_IN_USE, L"", nullptr), std::vector<uint32_t>{holder.Id()});
  EXPECT_EQ(Listed(KX_SDK_INSTALLER_LIBRARY_IN_USE, nullptr, nullptr), std::vector<uint32_t>{holder.Id()});
  // The 32-bit view has no registration: with the 64-bit path given, the
  // default 32-bit path finds nobody.
  EXPECT_TRUE(Listed(KX_SDK_INSTALLER_OK, nullptr, L"").empty());

  kxtest::UnregisterLibrary(KEY_WOW64_64KEY);
  EXPECT_EQ(holder.Finish(), 0u);
}

TEST_F(InstallerProcesses, DescribesAProcessWithItsWindow) {
  HelperProcess holder(L"hold", {library_[0], L"Holder window title"});
  ASSERT_TRUE(holder.WaitReady());

  // The 0xCC fill shows which bytes the export actually writes.
  kx_sdk_installer_pid_info info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(api_.GetPidInfo(holder.Id(), &info, sizeof info), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(info.process_id, holder.Id());
  EXPECT_EQ(info.reserved, 0u);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Case-insensitive ordinal comparison. The holder is this test program started again, so its
  // main module is this executable.
  EXPECT_EQ(CompareStringOrdinal(reinterpret_cast<const wchar_t*>(info.module_path), -1, self, -1, TRUE), CSTR_EQUAL);

  // The version resource of this program (1.2.3.4, see the .rc file).
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, info.fixed_file_info, sizeof fixed);
  // 0xFEEF04BD is the fixed signature of every VS_FIXEDFILEINFO.
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00030004u);

  BY_HANDLE_FILE_INFORMATION file;
  // The BY_HANDLE_FILE_INFORMATION copy must agree with the attributes that Windows reports for
  // the same file.
  std::memcpy(&file, info.file_information, sizeof file);
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  ASSERT_TRUE(GetFileAttributesExW(self, GetFileExInfoStandard, &attributes));
  EXPECT_EQ(file.nFileSizeLow, attributes.nFileSizeLow);
  EXPECT_EQ(file.nFileSizeHigh, attributes.nFileSizeHigh);
  EXPECT_EQ(file.ftLastWriteTime.dwLowDateTime, attributes.ftLastWriteTime.dwLowDateTime);
  EXPECT_GE(file.nNumberOfLinks, 1u);

  ASSERT_NE(info.window, 0u);
  DWORD owner = 0;
  // The 64-bit field is turned back into a handle through uintptr_t to find the window's owning
  // process.
  GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<uintptr_t>(info.window)), &owner);
  EXPECT_EQ(owner, holder.Id());
  EXPECT_STREQ(reinterpret_cast<const wchar_t*>(info.window_title), L"Holder window title");
  EXPECT_EQ(holder.Finish(), 0u);
}

TEST_F(InstallerProcesses, DescribesAProcessWithoutWindow) {
  HelperProcess idle(L"hold", {L"-", L"-"});
  ASSERT_TRUE(idle.WaitReady());
  kx_sdk_installer_pid_info info;
  std::memset(&info, 0xCC, sizeof info);
  ASSERT_EQ(api_.GetPidInfo(idle.Id(), &info, sizeof info), KX_SDK_INSTALLER_OK);
  // The module path is filled even without a window, while window and title are zeroed over the
  // 0xCC fill.
  EXPECT_NE(info.module_path[0], 0);
  EXPECT_EQ(info.window, 0u);
  EXPECT_EQ(info.window_title[0], 0);
  EXPECT_EQ(idle.Finish(), 0u);
}

TEST_F(InstallerProcesses, DescribeChecksItsArgumentsAndFailsOnAGoneProcess) {
  kx_sdk_installer_pid_info info;
  // Size must equal sizeof exactly: a null pointer, one byte less and one byte more are all
  // rejected.
  EXPECT_EQ(api_.GetPidInfo(GetCurrentProcessId(), nullptr, sizeof info), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.GetPidInfo(GetCurrentProcessId(), &info, sizeof info - 1), KX_SDK_INSTALLER_INVALID_ARGUMENTS);
  EXPECT_EQ(api_.GetPidInfo(GetCurrentProcessId(), &info, sizeof info + 1), KX_SDK_INSTALLER_INVALID_ARGUMENTS);

  HelperProcess gone(L"hold", {L"-", L"-"});
  ASSERT_TRUE(gone.WaitReady());
  const DWORD goneId = gone.Id();
  // Finish waits for the helper to exit, so the id no longer names a running process.
  ASSERT_EQ(gone.Finish(), 0u);
  std::memset(&info, 0xCC, sizeof info);
  EXPECT_EQ(api_.GetPidInfo(goneId, &info, sizeof info), KX_SDK_INSTALLER_FAIL);
  // Even on failure the export writes the process id and clears the path and window over the fill.
  EXPECT_EQ(info.process_id, goneId);
  EXPECT_EQ(info.module_path[0], 0);
  EXPECT_EQ(info.window, 0u);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int exitCode = 0;
  // The same executable serves as helper. When started in the watch, hold or installer role, it
  // runs that role and exits with its code. Otherwise the tests run.
  if (kxtest::RunHelperIfAsked({kWatchRole, kHoldRole, kxtest::kInstallerRole}, &exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
