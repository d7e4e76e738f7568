// The usage record against vectors worked out independently by
// installer/tests/make_vectors.py and by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "bridge/usage_record.h"
#include "common/program_constants.h"

namespace {

// Copies at most name.size() bytes and leaves the rest zero. Only a text shorter than the array
// keeps a zero terminator.
ClientName NameOf(std::string_view text) {
  ClientName name{};
  std::memcpy(name.data(), text.data(), std::min(text.size(), name.size()));
  return name;
}

// Copies sizeof record bytes, so comparisons of BytesOf results cover every byte of the record,
// not just the named fields.
UsageRecordBytes BytesOf(const UsageRecord& record) {
  UsageRecordBytes bytes;
  std::memcpy(bytes.data(), &record, sizeof record);
  return bytes;
}

// The record make_vectors.py seals.
UsageRecord SampleRecord() {
  // Value-initialised, so every field not set below, RunSeed and CheckWord included, is zero
  // before sealing.
  UsageRecord r{};
  r.Tag = 0x5442;
  r.LowestInterfaceVersion = 0x100;
  r.LowestBridgeVersion = 0x122;
  r.HighestInterfaceVersion = 0x100;
  r.HighestBridgeVersion = 0x122;
  r.CreatedStamp = 760000000;
  r.FirstOtherPathLoadStamp = 760001000;
  r.FirstRegisteredPathLoadStamp = 760002000;
  r.FailedLoadsBeforeAnySuccess = 1;
  r.FailedLoads = 2;
  r.OtherPathLoads = 3;
  r.RegisteredPathLoads = 4;
  r.LastFailedClient = NameOf("C:\\Games\\Rally\\rally.exe");
  r.DeferredStarts = 5;
  r.UnloadSwaps = 6;
  r.ReloadSwaps = 7;
  r.StagedSwaps = 8;
  r.FailureRunStartStamp = 760100000;
  r.FailureRunEndStamp = 760300000;
  r.LongestRunDays = 2;
  r.LongestRunFailures = 3;
  r.FailureRuns = 1;
  return r;
}

// The sealed image of SampleRecord with seed 0x1234. Other seeds change only bytes 2, 3, 150 and
// 151, which SealMatchesVectors patches in.
const UsageRecordBytes kSealedSeed1234 = {
    0xE7, 0x74, 0xA8, 0xED, 0x9B, 0x19, 0xC2, 0x36, 0xDA, 0x93, 0x81, 0x45, 0x44, 0x0F, 0xEA, 0x2A,
    0x68, 0xDB, 0x49, 0x28, 0xF6, 0x35, 0x57, 0xF6, 0xBD, 0xE5, 0x48, 0xE0, 0xB8, 0xC6, 0x18, 0xA0,
    0xAE, 0xB0, 0x1E, 0x96, 0x7F, 0x9C, 0xE7, 0x8A, 0x4A, 0x59, 0xC3, 0x6B, 0x49, 0x75, 0xB7, 0x6B,
    0x37, 0x5D, 0xB4, 0x53, 0xD4, 0x10, 0x5F, 0xBD, 0xFD, 0xD4, 0xDB, 0x10, 0x71, 0xFC, 0xAF, 0x88,
    0x84, 0xA1, 0xDC, 0x33, 0xA3, 0x2A, 0xC5, 0x71, 0x31, 0xF3, 0xC9, 0x99, 0x7A, 0x4E, 0x30, 0xFE,
    0x6E, 0xC9, 0x9E, 0x29, 0x77, 0x5F, 0xDF, 0x12, 0x20, 0x3D, 0x3B, 0x12, 0xC8, 0x50, 0xB2, 0xE6,
    0xED, 0xC4, 0x69, 0xDA, 0x16, 0x1B, 0xE7, 0x79, 0xD0, 0xEB, 0xC8, 0x66, 0xC5, 0xE4, 0xC2, 0x5F,
    0xBA, 0xD3, 0xAA, 0x3F, 0x92, 0xA3, 0x72, 0xFF, 0x4B, 0x56, 0x21, 0xAD, 0xFB, 0x0C, 0xE1, 0x7B,
    0xDC, 0x05, 0xF8, 0xB6, 0x41, 0x9B, 0xC6, 0xC4, 0x97, 0x41, 0xC4, 0x23, 0x60, 0x7D, 0x7D, 0x62,
    0x2F, 0xE7, 0x8C, 0x21, 0xA9, 0x26, 0x04, 0x69,
};

const ClientName kClient = NameOf("C:\\Tools\\client.exe");
// The same value UsageStamp gives for the calendar time in the stamp test, so stamps here use the
// record's own time scale.
constexpr std::uint32_t kNow = 776526330;  // 29 February 2024 13:45:30
// A day on this scale is still 86400 s; only months are counted as 31 days.
constexpr std::uint32_t kDay = 86400;

// A year counts as 12 months of 31 days of 86400 s, from year 2000 with the year taken modulo 100.
// For example, year 99, month 12, day 31 at 23:59:59 gives 99*32140800 + 11*2678400 + 30*86400 +
// 86399 = 3214079999, which still fits in 32 bits.
TEST(UsageRecord, StampCountsThirtyOneDayMonths) {
  EXPECT_EQ(UsageStamp({2000, 1, 1, 0, 0, 0}), 0u);
  EXPECT_EQ(UsageStamp({2024, 2, 29, 13, 45, 30}), 776526330u);
  EXPECT_EQ(UsageStamp({2099, 12, 31, 23, 59, 59}), 3214079999u);
  EXPECT_EQ(UsageStamp({2124, 2, 29, 13, 45, 30}), 776526330u);  // years count modulo 100
}

// The seed depends only on year, month and day, and only fixed answers are checked.
TEST(UsageRecord, RunSeedPicksTwoTableEntries) {
  EXPECT_EQ(UsageRunSeed(2024, 2, 29), 0xD118);
  EXPECT_EQ(UsageRunSeed(2025, 1, 1), 0x77E2);
  EXPECT_EQ(UsageRunSeed(2031, 12, 31), 0xD530);
}

TEST(UsageRecord, ClientNameKeepsTheLast39LowBytes) {
  EXPECT_EQ(MakeClientName(u"C:\\Tools\\client.exe"), kClient);
  EXPECT_EQ(MakeClientName(u""), ClientName{});
  const std::string_view tail39 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678.exe";
  ASSERT_EQ(tail39.size(), 39u);
  const std::u16string wide39(tail39.begin(), tail39.end());
  EXPECT_EQ(MakeClientName(u"C:\\dir\\" + wide39), NameOf(tail39));  // the folder is dropped
  EXPECT_EQ(MakeClientName(wide39), NameOf(tail39));                   // exactly 39 units
  // With one unit too many, the first unit is dropped, not the last.
  EXPECT_EQ(MakeClientName(u"X" + wide39), NameOf(tail39));
  // Byte 39 stays zero after 39 copied bytes, so a name of the longest length is still terminated.
  EXPECT_EQ(NameOf(tail39)[39], 0);
  // U+0141 keeps 0x41, which is 'A', and U+00E9 keeps 0xE9.
  const ClientName cut = MakeClientName(u"C:\\\u0141\u00E9.exe");  // units cut to their low byte
  EXPECT_EQ(cut, NameOf("C:\\A\xE9.exe"));
}

// Sealing writes RunSeed and CheckWord into the record passed by reference. The check word is
// chosen so that the 16-bit words of the plain record sum to 0 modulo 65536. Raising the seed by
// 0x1234 lowers the check word by the same amount: 0x7B38 - 0x1234 = 0x6904. Seed 0xFFFF (-1
// modulo 65536) raises it by one to 0x7B39.
TEST(UsageRecord, SealMatchesVectors) {
  // The seeds differ only in the masked seed bytes and the check word.
  struct Case {
    std::uint16_t Seed;
    std::uint16_t CheckWord;
    std::uint8_t MaskedSeed[2];
  };
  for (const Case c : {Case{0x0000, 0x7B38, {0x9C, 0xFF}}, Case{0x1234, 0x6904, {0xA8, 0xED}},
                       Case{0xFFFF, 0x7B39, {0x63, 0x00}}}) {
    UsageRecord record = SampleRecord();
    const UsageRecordBytes sealed = SealUsageRecord(record, c.Seed);
    EXPECT_EQ(record.RunSeed, c.Seed);
    EXPECT_EQ(record.CheckWord, c.CheckWord) << "seed " << c.Seed;
    UsageRecordBytes expected = kSealedSeed1234;
    expected[2] = c.MaskedSeed[0];
    expected[3] = c.MaskedSeed[1];
    expected[150] = static_cast<std::uint8_t>(c.CheckWord);
    expected[151] = static_cast<std::uint8_t>(c.CheckWord >> 8);
    EXPECT_EQ(sealed, expected) << "seed " << c.Seed;
    std::uint32_t sum = 0;
    const UsageRecordBytes plain = BytesOf(record);
    // Reads each pair of bytes as a little-endian 16-bit word of the unsealed record.
    for (std::size_t i = 0; i < kUsageRecordSize; i += 2) sum += plain[i] | plain[i + 1] << 8;
    EXPECT_EQ(sum % 0x10000, 0u);
  }
}

// Unsealing returns the record with the seed and check word that sealing stored into it.
TEST(UsageRecord, UnsealRestoresTheRecord) {
  const std::optional<UsageRecord> record = UnsealUsageRecord(kSealedSeed1234);
  ASSERT_TRUE(record.has_value());
  UsageRecord expected = SampleRecord();
  expected.RunSeed = 0x1234;
  expected.CheckWord = 0x6904;
  EXPECT_EQ(BytesOf(*record), BytesOf(expected));
}

// Every product the scrambler truncates stays clear of integers, so every
// accurate sine (glibc natively, mingw's under Wine) gives the same key.
TEST(UsageRecord, ScramblerProductsStayClearOfIntegers) {
  double worst = 1.0;
  // Scans positions 1 to 149 with factors 1 to 255. Positions 2 and 3 are left out of the scan.
  for (int i = 1; i < 150; ++i) {
    if (i == 2 || i == 3) continue;
    const double sine = std::sin(2.0 * std::numbers::pi * i / kx::kUsageRecordSinePeriod);
    const long double preciseSine =
        std::sin(2.0L * std::numbers::pi_v<long double> * i / kx::kUsageRecordSinePeriod);
    for (int a = 1; a < 256; ++a) {
      const double product = sine * a;
      worst = std::min(worst, std::abs(product - std::round(product)));
      // The long double sine serves as the more precise reference. If the double product truncated
      // differently, the key would depend on the sine's last bits.
      ASSERT_EQ(std::trunc(product), static_cast<double>(std::trunc(preciseSine * a))) << i << " " << a;
    }
  }
  // The closest any product comes to an integer must be at least 1e-9. That margin leaves room for
  // sines that differ in their last bits.
  EXPECT_GE(worst, 1e-9);
  // Position 0 and a factor of 0 give exact zeros in every maths library.
  EXPECT_EQ(std::sin(0.0), 0.0);
}

// A missing value, one byte short, one byte long or an empty span all give the same fresh record.
// Only the tag, the version range and CreatedStamp are set. Flags, the damage fields and the
// client name stay zero, although a client is passed in.
TEST(UsageRecord, MissingOrWronglySizedValueGivesAnUnmarkedFreshRecord) {
  const std::vector<std::uint8_t> shortValue(kSealedSeed1234.begin(), kSealedSeed1234.end() - 1);
  std::vector<std::uint8_t> longValue(kSealedSeed1234.begin(), kSealedSeed1234.end());
  longValue.push_back(0);
  const std::optional<std::span<const std::uint8_t>> inputs[] = {
      std::nullopt, std::span<const std::uint8_t>(shortValue), std::span<const std::uint8_t>(longValue),
      std::span<const std::uint8_t>()};
  for (const auto& input : inputs) {
    const UsageRecord record = LoadUsageRecord(input, kNow, kClient);
    UsageRecord fresh{};
    fresh.Tag = 0x5442;
    fresh.LowestInterfaceVersion = fresh.HighestInterfaceVersion = 0x100;
    fresh.LowestBridgeVersion = fresh.HighestBridgeVersion = 0x122;
    fresh.CreatedStamp = kNow;
    EXPECT_EQ(BytesOf(record), BytesOf(fresh));
  }
}

// A sound value is adopted byte for byte, its seed and check word included. Its version range then
// widens to cover the fresh record's own: the lowest is the smaller and the highest the larger of
// stored and own. For example, a stored lowest of 0x200 becomes 0x100 and a stored highest of
// 0x050 becomes 0x100.
TEST(UsageRecord, GoodValueIsAdoptedAndWidened) {
  const UsageRecord loaded = LoadUsageRecord(std::span<const std::uint8_t>(kSealedSeed1234), kNow, kClient);
  UsageRecord expected = SampleRecord();
  expected.RunSeed = 0x1234;
  expected.CheckWord = 0x6904;
  EXPECT_EQ(BytesOf(loaded), BytesOf(expected));

  // Versions outside this bridge's are pulled in; wider ones are kept.
  struct Case {
    std::uint16_t Stored[4];
    std::uint16_t Loaded[4];
  };
  const Case cases[] = {
      {{0x200, 0x300, 0x050, 0x060}, {0x100, 0x122, 0x100, 0x122}},
      {{0x080, 0x090, 0x200, 0x300}, {0x080, 0x090, 0x200, 0x300}},
  };
  for (const Case& c : cases) {
    UsageRecord stored = SampleRecord();
    stored.LowestInterfaceVersion = c.Stored[0];
    stored.LowestBridgeVersion = c.Stored[1];
    stored.HighestInterfaceVersion = c.Stored[2];
    stored.HighestBridgeVersion = c.Stored[3];
    // Sealing with yet another seed still loads, because the seed travels inside the image.
    const UsageRecordBytes sealed = SealUsageRecord(stored, 0x4242);
    const UsageRecord widened = LoadUsageRecord(std::span<const std::uint8_t>(sealed), kNow, kClient);
    EXPECT_EQ(widened.LowestInterfaceVersion, c.Loaded[0]);
    EXPECT_EQ(widened.LowestBridgeVersion, c.Loaded[1]);
    EXPECT_EQ(widened.HighestInterfaceVersion, c.Loaded[2]);
    EXPECT_EQ(widened.HighestBridgeVersion, c.Loaded[3]);
  }
}

// A damaged value is replaced by a fresh record carrying the damage flag, the stamp twice, mark 1
// and the loading client. Old counters are dropped: RegisteredPathLoads is back to 0 although the
// sample had 4.
void ExpectRebuiltAsDamaged(const UsageRecord& record) {
  EXPECT_EQ(record.Tag, 0x5442);
  EXPECT_EQ(record.Flags, kUsageRecordDamagedFlag);
  EXPECT_EQ(record.DamageFoundStamp, kNow);
  EXPECT_EQ(record.DamageFoundStampCopy, kNow);
  EXPECT_EQ(record.DamageMark, 1);
  EXPECT_EQ(record.DamageFinderClient, kClient);
  EXPECT_EQ(record.CreatedStamp, kNow);
  EXPECT_EQ(record.RegisteredPathLoads, 0);
  EXPECT_EQ(record.LowestBridgeVersion, 0x122);
}

// The tag is checked on its own, so a correct sum does not save a record with a wrong tag.
TEST(UsageRecord, WrongTagWithGoodSumIsRebuiltAsDamaged) {
  UsageRecord stored = SampleRecord();
  stored.Tag = 0x5443;
  const UsageRecordBytes sealed = SealUsageRecord(stored, 0x0101);  // the check word covers the wrong tag
  ExpectRebuiltAsDamaged(LoadUsageRecord(std::span<const std::uint8_t>(sealed), kNow, kClient));
}

// Every single-bit flip must be caught, including flips in the seed bytes and the check word.
// ASSERT stops at the first miss rather than reporting hundreds.
TEST(UsageRecord, EveryFlippedBitIsRebuiltAsDamaged) {
  for (std::size_t byte = 0; byte < kUsageRecordSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      UsageRecordBytes damaged = kSealedSeed1234;
      damaged[byte] ^= static_cast<std::uint8_t>(1 << bit);
      const UsageRecord record = LoadUsageRecord(std::span<const std::uint8_t>(damaged), kNow, kClient);
      ASSERT_EQ(record.DamageMark, 1) << byte << ":" << bit;
      ExpectRebuiltAsDamaged(record);
    }
  }
}

// Loading keeps the stored seed, so the second record equals the first byte for byte. Resealing
// with another seed then changes only the seed bytes and the check word. The second image loads
// back exactly as the second record.
TEST(UsageRecord, AnotherBridgeReadsTheSameRecord) {
  UsageRecord first = SampleRecord();
  const UsageRecordBytes sealedByFirst = SealUsageRecord(first, 0x1111);
  UsageRecord second = LoadUsageRecord(std::span<const std::uint8_t>(sealedByFirst), kNow, kClient);
  EXPECT_EQ(BytesOf(second), BytesOf(first));
  const UsageRecordBytes sealedBySecond = SealUsageRecord(second, 0x2222);
  const UsageRecordBytes a = BytesOf(first);
  const UsageRecordBytes b = BytesOf(second);
  for (std::size_t i = 0; i < kUsageRecordSize; ++i) {
    if (i == 2 || i == 3 || i == 150 || i == 151) continue;
    EXPECT_EQ(a[i], b[i]) << i;
  }
  EXPECT_NE(first.RunSeed, second.RunSeed);
  EXPECT_NE(first.CheckWord, second.CheckWord);
  const UsageRecord third = LoadUsageRecord(std::span<const std::uint8_t>(sealedBySecond), kNow, kClient);
  EXPECT_EQ(BytesOf(third), b);
}

// Each place's first-load stamp is set once. Later loads from the same place only raise the count,
// so kNow + 10 is kept over kNow + 20.
TEST(UsageRecord, FirstLoadFromEachPlaceIsStamped) {
  UsageRecord record = FreshUsageRecord(kNow);
  NoteSuccessfulLoad(record, true, kNow + 10);
  NoteSuccessfulLoad(record, true, kNow + 20);
  NoteSuccessfulLoad(record, false, kNow + 30);
  EXPECT_EQ(record.RegisteredPathLoads, 2);
  EXPECT_EQ(record.FirstRegisteredPathLoadStamp, kNow + 10);
  EXPECT_EQ(record.OtherPathLoads, 1);
  EXPECT_EQ(record.FirstOtherPathLoadStamp, kNow + 30);
  EXPECT_EQ(record.FailureRunEndStamp, 0u);  // no run of failures was open
}

// Failures with no success yet also count as failures before any success. The stored name is kept
// for a client whose name differs only in letter case. A success ends the run and records its
// length in whole days, here (2*86400 + 5) / 86400 = 2.
TEST(UsageRecord, RunOfFailuresEndsWithALoad) {
  UsageRecord record = FreshUsageRecord(kNow);
  const ClientName upper = NameOf("C:\\TOOLS\\CLIENT.EXE");
  NoteFailedLoad(record, upper, kNow);
  NoteFailedLoad(record, kClient, kNow + 100);  // the same client in other case keeps the name
  NoteFailedLoad(record, kClient, kNow + 200);
  EXPECT_EQ(record.LastFailedClient, upper);
  EXPECT_EQ(record.FailedLoads, 3);
  EXPECT_EQ(record.FailedLoadsBeforeAnySuccess, 3);
  EXPECT_EQ(record.CurrentRunFailures, 3);
  EXPECT_EQ(record.FailureRuns, 1);
  EXPECT_EQ(record.FailureRunStartStamp, kNow);

  NoteSuccessfulLoad(record, true, kNow + 2 * kDay + 5);
  EXPECT_EQ(record.CurrentRunFailures, 0);
  EXPECT_EQ(record.LongestRunFailures, 3);
  EXPECT_EQ(record.FailureRuns, 1);
  EXPECT_EQ(record.LongestRunDays, 2);
  EXPECT_EQ(record.FailureRunEndStamp, kNow + 2 * kDay + 5);

  // A second, shorter run after a success: no longer counted as "before any
  // success"; the longest run stays; another client's name replaces the old.
  const ClientName other = NameOf("C:\\Other\\game.exe");
  // The new run raises FailureRuns and clears the end stamp while it is open. It ends after 10 s
  // and one failure, so the longest-run figures stay.
  NoteFailedLoad(record, other, kNow + 3 * kDay);
  EXPECT_EQ(record.FailedLoadsBeforeAnySuccess, 3);
  EXPECT_EQ(record.LastFailedClient, other);
  EXPECT_EQ(record.FailureRuns, 2);
  EXPECT_EQ(record.FailureRunEndStamp, 0u);
  NoteSuccessfulLoad(record, false, kNow + 3 * kDay + 10);
  EXPECT_EQ(record.LongestRunDays, 2);
  EXPECT_EQ(record.LongestRunFailures, 3);
}

// An end stamp before the start stamp gives a run of 0 days.
TEST(UsageRecord, RunEndingBeforeItStartedLastsZeroDays) {
  UsageRecord record = FreshUsageRecord(kNow);
  NoteFailedLoad(record, kClient, kNow + 10 * kDay);
  NoteSuccessfulLoad(record, true, kNow);  // the clock went back
  EXPECT_EQ(record.LongestRunDays, 0);
  EXPECT_EQ(record.CurrentRunFailures, 0);
}

// Each counter saturates at 0xFFFF instead of wrapping. The four swap and start counters begin at
// 0xFFFE, so the two rounds test both the last step and the stop.
TEST(UsageRecord, CountersStopAt65535) {
  UsageRecord record = FreshUsageRecord(kNow);
  record.RegisteredPathLoads = record.OtherPathLoads = 0xFFFF;
  record.FailedLoads = record.FailedLoadsBeforeAnySuccess = 0xFFFF;
  record.DeferredStarts = record.UnloadSwaps = record.ReloadSwaps = record.StagedSwaps = 0xFFFE;
  record.FailureRuns = 0xFFFF;
  NoteFailedLoad(record, kClient, kNow);
  EXPECT_EQ(record.FailedLoads, 0xFFFF);
  EXPECT_EQ(record.FailedLoadsBeforeAnySuccess, 0xFFFF);
  EXPECT_EQ(record.FailureRuns, 0xFFFF);
  for (int i = 0; i < 2; ++i) {
    NoteDeferredStart(record);
    NoteSwap(record, 2);
    NoteSwap(record, 4);
    NoteSwap(record, 8);
  }
  EXPECT_EQ(record.DeferredStarts, 0xFFFF);
  EXPECT_EQ(record.UnloadSwaps, 0xFFFF);
  EXPECT_EQ(record.ReloadSwaps, 0xFFFF);
  EXPECT_EQ(record.StagedSwaps, 0xFFFF);
  NoteSuccessfulLoad(record, true, kNow);
  NoteSuccessfulLoad(record, false, kNow);
  EXPECT_EQ(record.RegisteredPathLoads, 0xFFFF);
  EXPECT_EQ(record.OtherPathLoads, 0xFFFF);

  // A run of 65535 failures stays at 65535 and its longest run is left alone.
  record.CurrentRunFailures = 0xFFFF;
  record.LongestRunFailures = 7;
  NoteFailedLoad(record, kClient, kNow);
  EXPECT_EQ(record.CurrentRunFailures, 0xFFFF);
  EXPECT_EQ(record.LongestRunFailures, 7);
}

// Mode 2 counts an unload swap, 4 a reload and 8 a staged swap. Modes 1 and 6 count nothing. The
// byte comparison proves 6 is not counted as 2 and 4, and that nothing else in the record moved.
TEST(UsageRecord, SwapsCountByModeValue) {
  UsageRecord record = FreshUsageRecord(kNow);
  NoteSwap(record, 2);
  NoteSwap(record, 4);
  NoteSwap(record, 4);
  NoteSwap(record, 8);
  NoteSwap(record, 8);
  NoteSwap(record, 8);
  NoteSwap(record, 1);
  NoteSwap(record, 6);
  NoteDeferredStart(record);
  EXPECT_EQ(record.UnloadSwaps, 1);
  EXPECT_EQ(record.ReloadSwaps, 2);
  EXPECT_EQ(record.StagedSwaps, 3);
  EXPECT_EQ(record.DeferredStarts, 1);
  UsageRecord untouched = FreshUsageRecord(kNow);
  untouched.UnloadSwaps = 1;
  untouched.ReloadSwaps = 2;
  untouched.StagedSwaps = 3;
  untouched.DeferredStarts = 1;
  EXPECT_EQ(BytesOf(record), BytesOf(untouched));
}

}  // namespace
