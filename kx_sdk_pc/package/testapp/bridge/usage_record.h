// The bridge's per-user usage record ("maintenance"): how the SDK library has
// been found and replaced on this machine. 152 bytes, little-endian, the same
// in memory and (before scrambling) in the registry. Every field is naturally
// aligned, so the record needs no packing. Plain logic, no operating system:
// the registry side is usage_record_store.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

inline constexpr std::size_t kUsageRecordSize = 152;
inline constexpr std::uint16_t kUsageRecordTag = 0x5442;
inline constexpr std::uint32_t kUsageRecordDamagedFlag = 0x1;
inline constexpr std::size_t kClientNameSize = 40;

using UsageRecordBytes = std::array<std::uint8_t, kUsageRecordSize>;
// The last 39 characters of an executable path, one byte each, zero padded.
using ClientName = std::array<std::uint8_t, kClientNameSize>;

struct UsageRecord {
  std::uint16_t Tag;                           // 0x5442
  std::uint16_t RunSeed;                       // of the bridge that last wrote the record
  std::uint16_t LowestInterfaceVersion;        // never above 0x100
  std::uint16_t LowestBridgeVersion;           // never above 0x122
  std::uint16_t HighestInterfaceVersion;       // never below 0x100
  std::uint16_t HighestBridgeVersion;          // never below 0x122
  std::uint32_t CreatedStamp;
  std::uint32_t FirstOtherPathLoadStamp;
  std::uint32_t FirstRegisteredPathLoadStamp;
  std::uint16_t FailedLoadsBeforeAnySuccess;
  std::uint16_t FailedLoads;
  std::uint16_t OtherPathLoads;
  std::uint16_t RegisteredPathLoads;
  ClientName LastFailedClient;
  std::uint16_t DeferredStarts;
  std::uint16_t UnloadSwaps;                   // mode value 2
  std::uint16_t ReloadSwaps;                   // mode value 4
  std::uint16_t StagedSwaps;                   // mode value 8
  std::uint32_t FailureRunStartStamp;          // first failure of the current run
  std::uint32_t FailureRunEndStamp;            // load that ended the last run
  std::uint16_t CurrentRunFailures;
  std::uint16_t LongestRunDays;
  std::uint16_t LongestRunFailures;
  std::uint16_t FailureRuns;
  std::uint32_t Flags;                         // kUsageRecordDamagedFlag
  std::uint32_t DamageFoundStamp;
  std::uint32_t DamageFoundStampCopy;
  std::uint16_t DamageMark;                    // 1 after a rebuild
  ClientName DamageFinderClient;
  std::uint16_t CheckWord;                     // all 76 words sum to 0
};

static_assert(std::endian::native == std::endian::little, "the record is kept in its stored byte order");
static_assert(sizeof(UsageRecord) == kUsageRecordSize);
static_assert(offsetof(UsageRecord, RunSeed) == 2);
static_assert(offsetof(UsageRecord, LowestInterfaceVersion) == 4);
static_assert(offsetof(UsageRecord, LowestBridgeVersion) == 6);
static_assert(offsetof(UsageRecord, HighestInterfaceVersion) == 8);
static_assert(offsetof(UsageRecord, HighestBridgeVersion) == 10);
static_assert(offsetof(UsageRecord, CreatedStamp) == 12);
static_assert(offsetof(UsageRecord, FirstOtherPathLoadStamp) == 16);
static_assert(offsetof(UsageRecord, FirstRegisteredPathLoadStamp) == 20);
static_assert(offsetof(UsageRecord, FailedLoadsBeforeAnySuccess) == 24);
static_assert(offsetof(UsageRecord, FailedLoads) == 26);
static_assert(offsetof(UsageRecord, OtherPathLoads) == 28);
static_assert(offsetof(UsageRecord, RegisteredPathLoads) == 30);
static_assert(offsetof(UsageRecord, LastFailedClient) == 32);
static_assert(offsetof(UsageRecord, DeferredStarts) == 72);
static_assert(offsetof(UsageRecord, UnloadSwaps) == 74);
static_assert(offsetof(UsageRecord, ReloadSwaps) == 76);
static_assert(offsetof(UsageRecord, StagedSwaps) == 78);
static_assert(offsetof(UsageRecord, FailureRunStartStamp) == 80);
static_assert(offsetof(UsageRecord, FailureRunEndStamp) == 84);
static_assert(offsetof(UsageRecord, CurrentRunFailures) == 88);
static_assert(offsetof(UsageRecord, LongestRunDays) == 90);
static_assert(offsetof(UsageRecord, LongestRunFailures) == 92);
static_assert(offsetof(UsageRecord, FailureRuns) == 94);
static_assert(offsetof(UsageRecord, Flags) == 96);
static_assert(offsetof(UsageRecord, DamageFoundStamp) == 100);
static_assert(offsetof(UsageRecord, DamageFoundStampCopy) == 104);
static_assert(offsetof(UsageRecord, DamageMark) == 108);
static_assert(offsetof(UsageRecord, DamageFinderClient) == 110);
static_assert(offsetof(UsageRecord, CheckWord) == 150);

// Local calendar time as the stamp and the run seed read it.
struct UsageLocalTime {
  int Year;
  int Month;
  int Day;
  int Hour;
  int Minute;
  int Second;
};

// Seconds with months of 31 days and years of 372 days, years modulo 100; a
// comparison value, zero at 1 January of a year ending in 00.
std::uint32_t UsageStamp(const UsageLocalTime& time);
std::uint16_t UsageRunSeed(int year, int month, int day);
ClientName MakeClientName(std::u16string_view executablePath);

UsageRecord FreshUsageRecord(std::uint32_t now);

// Puts the seed and the check word into `record` and returns its stored
// (scrambled) form.
UsageRecordBytes SealUsageRecord(UsageRecord& record, std::uint16_t runSeed);
// Unscrambles a stored form; empty unless the tag and the check word hold.
std::optional<UsageRecord> UnsealUsageRecord(const UsageRecordBytes& stored);

// The record a bridge starts from, given what the registry held: nothing (or
// a value that could not be read) or a value of the wrong size gives a fresh
// record; a value that fails the checks gives a fresh record marked damaged
// by `client` at `now`; a good one is adopted and widened to this bridge's
// versions.
UsageRecord LoadUsageRecord(std::optional<std::span<const std::uint8_t>> stored, std::uint32_t now,
                            const ClientName& client);

// Events. Counters stop at 65535.
void NoteSuccessfulLoad(UsageRecord& record, bool fromRegisteredPath, std::uint32_t now);
void NoteFailedLoad(UsageRecord& record, const ClientName& client, std::uint32_t now);
void NoteDeferredStart(UsageRecord& record);
// modeValue 2 (unload), 4 (reload) or 8 (staged swap); others are ignored.
void NoteSwap(UsageRecord& record, std::uint32_t modeValue);
