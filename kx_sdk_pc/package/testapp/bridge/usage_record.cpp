/*
 * Builds, updates and stores the bridge's usage record. Loading turns the registry bytes into a
 * record: fresh, rebuilt as damaged, or unscrambled and widened. The Note functions change
 * counters and stamps in memory. Sealing sets the run seed and the check word, scrambles every
 * other byte and then masks the seed bytes. Unsealing reverses these steps in the opposite order:
 * it unmasks, reads the seed and check word in plain form, unscrambles, and checks the tag and the
 * word sum.
 */
#include "bridge/usage_record.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "bridge/talk_blocks.h"
#include "common/program_constants.h"

namespace {

// The versions this bridge announces in its handshake, as the record keeps them.
constexpr std::uint16_t kInterfaceVersion = static_cast<std::uint16_t>(kx::kInterfaceVersionLowest);
constexpr std::uint16_t kThisBridgeVersion = static_cast<std::uint16_t>(kx::kBridgeVersion);

// Saturating increment: a counter at 65535 stays there instead of wrapping to zero.
void CountUp(std::uint16_t& counter) {
  if (counter != 0xFFFF) ++counter;
}

// A plain byte copy is enough because the header asserts a little-endian layout of exactly
// kUsageRecordSize bytes with fixed offsets.
UsageRecordBytes ToBytes(const UsageRecord& record) {
  UsageRecordBytes bytes;
  std::memcpy(bytes.data(), &record, kUsageRecordSize);
  return bytes;
}

UsageRecord FromBytes(const UsageRecordBytes& bytes) {
  UsageRecord record;
  std::memcpy(&record, bytes.data(), kUsageRecordSize);
  return record;
}

// 16-bit sum of the first `words` little-endian words.
std::uint16_t WordSum(const UsageRecordBytes& bytes, std::size_t words) {
  std::uint32_t sum = 0;
  // Word i is byte 2i plus byte 2i+1 shifted left by 8. The 32-bit total is cut to 16 bits, so
  // words 0xFFFF and 0x0002 sum to 0x0001.
  for (std::size_t i = 0; i < words; ++i) sum += bytes[2 * i] | bytes[2 * i + 1] << 8;
  return static_cast<std::uint16_t>(sum);
}

// Key stream of the record scrambler; `direction` is +1 to scramble and -1
// to unscramble. The seed bytes (2, 3) and the check word (150, 151) are left
// alone.
void ApplyRecordKey(UsageRecordBytes& bytes, std::uint16_t checkWord, std::uint16_t seed, int direction) {
  // The key depends only on the check word and the seed, which the scrambler leaves in place, so
  // unsealing can rebuild the same stream. For example, check word 0x1234 and seed 0x0100 give k
  // 0x1334, v 0x13, low 0x34 and a 0x27.
  const std::uint32_t k = std::uint32_t{checkWord} + seed;
  std::uint8_t v = static_cast<std::uint8_t>(k >> 8);
  const std::uint8_t low = static_cast<std::uint8_t>(k);
  const int a = low ^ v;
  std::uint8_t w = static_cast<std::uint8_t>(low + kx::kUsageRecordKeyAddend);
  for (int i = 0; i < 150; ++i) {
    // Skipping also skips the w and v updates, and it does so the same way in both directions, so
    // the streams stay in step.
    if (i == 2 || i == 3) continue;
    // w and v never depend on the byte values, so subtracting with -1 removes exactly what adding
    // with +1 put in, modulo 256.
    bytes[i] = static_cast<std::uint8_t>(bytes[i] + direction * w);
    w = static_cast<std::uint8_t>(w + v);
    // The period and the factor keep the product away from integers (see
    // program_constants.h), so every accurate sine truncates the same.
    const double product = std::sin(2.0 * std::numbers::pi * i / kx::kUsageRecordSinePeriod) * a;
    // The truncated sine term can be negative; the uint8 cast wraps v modulo 256.
    v = static_cast<std::uint8_t>(v + static_cast<int>(std::trunc(product)));
  }
}

// Both mask sources are scrambled bytes. Sealing masks after scrambling, and unsealing unmasks
// before unscrambling, so both see the same source bytes. XOR undoes itself.
void MaskSeed(UsageRecordBytes& bytes) {
  bytes[2] ^= bytes[kx::kUsageRecordSeedMaskPositionLow];
  bytes[3] ^= bytes[kx::kUsageRecordSeedMaskPositionHigh];
}

bool SameClientIgnoringCase(const ClientName& a, const ClientName& b) {
  // Only ASCII A to Z are folded; every other byte, including the zero padding, must match
  // exactly.
  const auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), [&](std::uint8_t x, std::uint8_t y) { return lower(x) == lower(y); });
}

// Each bound only moves outward to take in this bridge's versions, so a record written by an older
// or newer bridge keeps its extremes.
void WidenVersions(UsageRecord& record) {
  record.LowestInterfaceVersion = std::min(record.LowestInterfaceVersion, kInterfaceVersion);
  record.LowestBridgeVersion = std::min(record.LowestBridgeVersion, kThisBridgeVersion);
  record.HighestInterfaceVersion = std::max(record.HighestInterfaceVersion, kInterfaceVersion);
  record.HighestBridgeVersion = std::max(record.HighestBridgeVersion, kThisBridgeVersion);
}

}  // namespace

// Keeps both mask sources in bytes 4 to 149, away from the seed bytes they mask and from the check
// word.
static_assert(kx::kUsageRecordSeedMaskPositionLow > 3 && kx::kUsageRecordSeedMaskPositionLow < 150);
static_assert(kx::kUsageRecordSeedMaskPositionHigh > 3 && kx::kUsageRecordSeedMaskPositionHigh < 150);

std::uint32_t UsageStamp(const UsageLocalTime& t) {
  // Every year counts as 12 months of 31 days. For year 00, month 1, day 1 at 00:00:00, months is
  // 1, days is 32 and seconds is 2764800, so the subtraction yields 0.
  const std::int64_t months = std::int64_t{t.Year % 100} * 12 + t.Month;
  const std::int64_t days = months * 31 + t.Day;
  const std::int64_t seconds = ((days * 24 + t.Hour) * 60 + t.Minute) * 60 + t.Second;
  return static_cast<std::uint32_t>(seconds - 2764800);
}

// Two entries of a 32-entry table are chosen from the date and added with 16-bit wraparound, so
// one date always gives one seed.
std::uint16_t UsageRunSeed(int year, int month, int day) {
  const std::uint16_t first = kx::kUsageRecordSeedTable[(year * 7 + day) % 32];
  const std::uint16_t second = kx::kUsageRecordSeedTable[(month * 11 + day * 3 + year) % 32];
  return static_cast<std::uint16_t>(first + second);
}

ClientName MakeClientName(std::u16string_view executablePath) {
  ClientName name{};
  // Keeps at most the last 39 units so that the final byte stays zero; a 50-unit path is taken
  // from unit 11 on.
  const std::u16string_view tail =
      executablePath.size() > kClientNameSize - 1 ? executablePath.substr(executablePath.size() - (kClientNameSize - 1))
                                                  : executablePath;
  // Each UTF-16 unit keeps only its low byte, so a character above 0xFF loses its high byte.
  std::transform(tail.begin(), tail.end(), name.begin(), [](char16_t unit) { return static_cast<std::uint8_t>(unit); });
  return name;
}

UsageRecord FreshUsageRecord(std::uint32_t now) {
  // Value-initialised, so every counter, stamp, flag and name starts at zero. A zero first-load
  // stamp means no load of that kind yet, and the Note functions rely on that.
  UsageRecord record{};
  record.Tag = kUsageRecordTag;
  record.LowestInterfaceVersion = kInterfaceVersion;
  record.HighestInterfaceVersion = kInterfaceVersion;
  record.LowestBridgeVersion = kThisBridgeVersion;
  record.HighestBridgeVersion = kThisBridgeVersion;
  record.CreatedStamp = now;
  return record;
}

UsageRecordBytes SealUsageRecord(UsageRecord& record, std::uint16_t runSeed) {
  // The seed must be set before the sum, because it is one of the summed words.
  record.RunSeed = runSeed;
  // Words 0 to 74 are summed, leaving out CheckWord (word 75), so that all 76 words then total
  // zero modulo 65536. A sum of 0x1234 gives 0xEDCC; a sum of 0 gives 0x10000, which truncates to
  // 0.
  record.CheckWord = static_cast<std::uint16_t>(0x10000 - WordSum(ToBytes(record), 75));
  UsageRecordBytes stored = ToBytes(record);
  ApplyRecordKey(stored, record.CheckWord, runSeed, +1);
  // Masking must follow scrambling so that its source bytes are the ones unsealing will see.
  MaskSeed(stored);
  return stored;
}

std::optional<UsageRecord> UnsealUsageRecord(const UsageRecordBytes& stored) {
  UsageRecordBytes plain = stored;
  MaskSeed(plain);  // the masking positions are unchanged, so masking twice undoes it
  // After unmasking, bytes 2 and 3 and bytes 150 and 151 hold the seed and the check word in plain
  // form, because the scrambler never touched them.
  const std::uint16_t seed = static_cast<std::uint16_t>(plain[2] | plain[3] << 8);
  const std::uint16_t checkWord = static_cast<std::uint16_t>(plain[150] | plain[151] << 8);
  ApplyRecordKey(plain, checkWord, seed, -1);
  const UsageRecord record = FromBytes(plain);
  // A wrong tag or a nonzero sum of all 76 unscrambled words rejects the value.
  if (record.Tag != kUsageRecordTag || WordSum(plain, 76) != 0) return std::nullopt;
  return record;
}

UsageRecord LoadUsageRecord(std::optional<std::span<const std::uint8_t>> stored, std::uint32_t now,
                            const ClientName& client) {
  // A missing value or one of another size starts a fresh record without marking damage.
  if (!stored || stored->size() != kUsageRecordSize) return FreshUsageRecord(now);
  UsageRecordBytes bytes;
  std::copy(stored->begin(), stored->end(), bytes.begin());
  if (std::optional<UsageRecord> record = UnsealUsageRecord(bytes)) {
    WidenVersions(*record);
    return *record;
  }
  // Bytes of the right size that fail the checks give a fresh record that notes when, and by which
  // client, the damage was found.
  UsageRecord rebuilt = FreshUsageRecord(now);
  rebuilt.Flags |= kUsageRecordDamagedFlag;
  rebuilt.DamageFoundStamp = now;
  rebuilt.DamageFoundStampCopy = now;
  rebuilt.DamageMark = 1;
  rebuilt.DamageFinderClient = client;
  return rebuilt;
}

void NoteSuccessfulLoad(UsageRecord& record, bool fromRegisteredPath, std::uint32_t now) {
  if (fromRegisteredPath) {
    CountUp(record.RegisteredPathLoads);
    // A zero stamp means no load of this kind yet; only the first such load sets it.
    if (record.FirstRegisteredPathLoadStamp == 0) record.FirstRegisteredPathLoadStamp = now;
  } else {
    CountUp(record.OtherPathLoads);
    if (record.FirstOtherPathLoadStamp == 0) record.FirstOtherPathLoadStamp = now;
  }
  // A success after failures closes the run, measured in whole days from its first failure. For
  // example, 200000 seconds give 2 days; a clock that went backwards gives 0.
  if (record.CurrentRunFailures != 0) {
    record.FailureRunEndStamp = now;
    const std::uint32_t days = now > record.FailureRunStartStamp ? (now - record.FailureRunStartStamp) / 86400 : 0;
    const std::uint16_t runDays = static_cast<std::uint16_t>(std::min<std::uint32_t>(days, 0xFFFF));
    record.LongestRunDays = std::max(record.LongestRunDays, runDays);
    record.CurrentRunFailures = 0;
  }
}

void NoteFailedLoad(UsageRecord& record, const ClientName& client, std::uint32_t now) {
  CountUp(record.FailedLoads);
  // The stored name is replaced only when it differs by more than ASCII case.
  if (!SameClientIgnoringCase(record.LastFailedClient, client)) record.LastFailedClient = client;
  // Counts only while both first-load stamps are still zero, that is before any successful load.
  if (record.FirstOtherPathLoadStamp == 0 && record.FirstRegisteredPathLoadStamp == 0) {
    CountUp(record.FailedLoadsBeforeAnySuccess);
  }
  // The first failure since creation or since the last success opens a new run.
  if (record.CurrentRunFailures == 0) {
    record.FailureRunStartStamp = now;
    record.FailureRunEndStamp = 0;
    CountUp(record.FailureRuns);
  }
  // Once the run reaches 65535 it counts no further; the longest count already reached 65535 when
  // it got there.
  if (record.CurrentRunFailures == 0xFFFF) return;
  CountUp(record.CurrentRunFailures);
  record.LongestRunFailures = std::max(record.LongestRunFailures, record.CurrentRunFailures);
}

void NoteDeferredStart(UsageRecord& record) {
  CountUp(record.DeferredStarts);
}

void NoteSwap(UsageRecord& record, std::uint32_t modeValue) {
  switch (modeValue) {
    case 2: CountUp(record.UnloadSwaps); break;
    case 4: CountUp(record.ReloadSwaps); break;
    case 8: CountUp(record.StagedSwaps); break;
    default: break;
  }
}
