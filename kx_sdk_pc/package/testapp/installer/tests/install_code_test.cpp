// The installSDKCode record against vectors worked out independently by
// make_vectors.py (beside this file) and by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string_view>

#include "common/program_constants.h"
#include "installer/install_code.h"
#include "installer/installer_texts.h"

namespace {

// One case for the record: a window and its random byte, together with the plain 16-byte form that
// PackInstallCode must produce and the stored form that EncodeInstallCode must produce. In every
// vector, byte 0 of both forms equals Random.
struct RecordVector {
  InstallWindow Window;
  std::uint8_t Random;
  InstallCodeBytes Plain;
  InstallCodeBytes Stored;
};

// The four vectors cover the lowest and highest mode (0, 15), duration (1, 43199) and start
// (1980-01-01, 2500-12-31), a leap day, and random bytes at both ends and in the middle of their
// range.
const RecordVector kVectors[] = {
    {{2, 600, {2021, 6, 5, 12, 34, 56, 789}}, 0x00,
     {0x00, 0x15, 0xE3, 0x22, 0x2B, 0x56, 0x7E, 0x58, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0xE4, 0x94},
     {0x00, 0x7E, 0x7A, 0xC1, 0xC5, 0xCF, 0xF7, 0x8A, 0xCE, 0x4A, 0x14, 0x96, 0x8E, 0xFA, 0xB3, 0x62}},
    {{15, 43199, {2500, 12, 31, 23, 59, 59, 999}}, 0xFF,
     {0xFF, 0xE7, 0xEF, 0xFB, 0xFD, 0x4C, 0x9C, 0xBF, 0xA8, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x05, 0xBE},
     {0xFF, 0x9A, 0x5F, 0x3C, 0x30, 0x8A, 0xB4, 0x52, 0xE2, 0xB2, 0x05, 0x4A, 0xA9, 0xD2, 0x55, 0xA4}},
    {{0, 1, {1980, 1, 1, 0, 0, 0, 0}}, 0x80,
     {0x80, 0x00, 0x00, 0x00, 0x08, 0xC1, 0x7B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x47},
     {0x80, 0x2E, 0x7D, 0xE5, 0x92, 0x37, 0x1D, 0xE9, 0x36, 0xFA, 0x15, 0x14, 0xF8, 0x33, 0x99, 0x9E}},
    {{8, 3600, {2024, 2, 29, 7, 5, 3, 1}}, 0x3C,
     {0x3C, 0x01, 0x0C, 0xC5, 0xE9, 0x82, 0x7E, 0x10, 0x0E, 0x08, 0x00, 0x00, 0x00, 0x00, 0xDE, 0xE0},
     {0x3C, 0x49, 0xBE, 0x39, 0x34, 0x6A, 0xD4, 0x05, 0x69, 0x1B, 0x44, 0x9F, 0xD3, 0x78, 0x1B, 0xA3}},
};

// Each of the seven fields gets its own expectation, so a failure names the field that differs.
void ExpectSameTime(const kx_sdk_installer_time& a, const kx_sdk_installer_time& b) {
  EXPECT_EQ(a.year, b.year);
  EXPECT_EQ(a.month, b.month);
  EXPECT_EQ(a.day, b.day);
  EXPECT_EQ(a.hour, b.hour);
  EXPECT_EQ(a.minute, b.minute);
  EXPECT_EQ(a.second, b.second);
  EXPECT_EQ(a.millisecond, b.millisecond);
}

// "123456789" is the usual CRC check input, and 0x007F is the catalogued CRC-16/DECT-X check
// value. Empty input gives 0 because that variant starts from zero and applies no final XOR.
TEST(InstallCode, CrcIsDectX) {
  const std::string_view check = "123456789";
  EXPECT_EQ(Crc16DectX({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0x007F);
  EXPECT_EQ(Crc16DectX({}), 0x0000);
}

TEST(InstallCode, PacksPlainFormWithCheckValue) {
  // The first vector's bytes 1..9 are also worked out by hand:
  // 789 | 56 << 10 | 34 << 16 | 12 << 22 | 5 << 27 | 6 << 32 | 2021 << 36.
  for (const RecordVector& v : kVectors) {
    // The year in the message tells which vector failed.
    EXPECT_EQ(PackInstallCode(v.Random, v.Window), v.Plain) << "year " << v.Window.Start.year;
    EXPECT_TRUE(InstallCodeCheckMatches(v.Plain));
    // Unpacking the plain form must give back every field that was packed.
    const InstallWindow back = UnpackInstallCode(v.Plain);
    EXPECT_EQ(back.Mode, v.Window.Mode);
    EXPECT_EQ(back.Duration, v.Window.Duration);
    ExpectSameTime(back.Start, v.Window.Start);
  }
}

// Both directions are checked against the same stored bytes, so any change to the key schedule
// breaks encoding and unscrambling together.
TEST(InstallCode, ScramblesWithOneContinuousKeySchedule) {
  for (const RecordVector& v : kVectors) {
    EXPECT_EQ(EncodeInstallCode(v.Random, v.Window), v.Stored) << "random byte " << int{v.Random};
    InstallCodeBytes record = v.Stored;
    UnscrambleInstallCode(record);
    EXPECT_EQ(record, v.Plain);
  }
}

TEST(InstallCode, KeyOffsetMatchesVectors) {
  // Expected offsets at both ends of the random byte range and on either side of 127/128.
  // Neighbouring bytes differ by one here, and the offset can be negative, so it is an int.
  const std::pair<std::uint8_t, int> cases[] = {{0, 87}, {1, 86}, {127, -75}, {128, -76}, {254, -24}, {255, -23}};
  for (const auto& [random, offset] : cases) EXPECT_EQ(InstallCodeKeyOffset(random), offset) << int{random};
}

// Every product that is truncated must stay clear of integers, so that the
// cosine of any accurate maths library (glibc natively, mingw's under Wine)
// gives the same offset.
TEST(InstallCode, KeyOffsetProductStaysClearOfIntegers) {
  // Starts at 1 and keeps the smallest distance from any product to its nearest integer.
  double worst = 1.0;
  for (int random = 0; random < 256; ++random) {
    // The random byte is spread over the angle interval in 255 steps, shifted, scaled by the turn
    // fraction and converted to radians.
    const double theta = (random * kx::kInstallCodeAngleInterval / 255.0 + kx::kInstallCodeAngleShift) *
                         kx::kInstallCodeTurnFraction * 2.0 * std::numbers::pi;
    const double product = kx::kInstallCodeOffsetMultiplier * std::cos(theta);
    worst = std::min(worst, std::abs(product - std::round(product)));
    // The same product in extended precision truncates alike.
    const long double precise =
        static_cast<long double>(kx::kInstallCodeOffsetMultiplier) *
        std::cos((random * static_cast<long double>(kx::kInstallCodeAngleInterval) / 255.0L +
                  kx::kInstallCodeAngleShift) *
                 kx::kInstallCodeTurnFraction * 2.0L * std::numbers::pi_v<long double>);
    // Truncation toward zero must agree in double and in long double for each of the 256 random
    // bytes.
    EXPECT_EQ(std::trunc(product), static_cast<double>(std::trunc(precise))) << random;
  }
  // A distance of at least 1e-9 for every byte leaves room for cosines that differ in their last
  // bits.
  EXPECT_GE(worst, 1e-9);
}

TEST(InstallCode, RandomByteIsFirstGeneratorDrawScaled) {
  // 0, 1 and 0xFFFFFFFF all give byte 0, so the byte is not simply the low bits of the tick.
  const std::pair<std::uint32_t, int> cases[] = {{0, 0}, {1, 0}, {1000, 25}, {123456789, 103}, {0xFFFFFFFF, 0}};
  for (const auto& [tick, byte] : cases) EXPECT_EQ(InstallCodeRandomByte(tick), byte) << tick;
}

TEST(InstallCode, ReadsStoredWindow) {
  const kx_sdk_installer_time now{2021, 6, 5, 12, 30, 0, 0};
  // Now is 12:30:00 and the start is 12:34:56.789, so the window lies 4 min 56 s ahead. The
  // expected reading is planned with 296 seconds, and the milliseconds do not round it up.
  const InstallCodeReading reading = ReadInstallCode(kVectors[0].Stored, now);
  EXPECT_EQ(reading.Code, KX_SDK_INSTALLER_PLANNED);
  EXPECT_EQ(reading.Seconds, 4u * 60 + 56);
  EXPECT_EQ(reading.Window.Mode, 2u);
  EXPECT_EQ(reading.Window.Duration, 600u);
  ExpectSameTime(reading.Window.Start, kVectors[0].Window.Start);
}

// A flip of any single bit of bytes 1..15 changes one plain byte (or the
// check value itself); CRC-16 finds every error within 16 bits.
TEST(InstallCode, EveryFlippedBitFailsTheCheck) {
  const kx_sdk_installer_time now{2021, 6, 5, 12, 30, 0, 0};
  for (const RecordVector& v : kVectors) {
    // Byte 0 is never flipped. kInstallCodeSize is the 16-byte record length, so bytes 1 through
    // 15 are flipped, and each bit of them once.
    for (std::size_t byte = 1; byte < kInstallCodeSize; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        InstallCodeBytes damaged = v.Stored;
        damaged[byte] ^= static_cast<std::uint8_t>(1 << bit);
        EXPECT_EQ(ReadInstallCode(damaged, now).Code, KX_SDK_INSTALLER_CRC_FAIL) << byte << ":" << bit;
      }
    }
  }
}

TEST(InstallCode, InvalidStartIsReportedWithTheWindowFilled) {
  // 30 February with a correct check value, as a foreign writer could store.
  const InstallWindow window{4, 120, {2024, 2, 30, 1, 2, 3, 4}};
  // EncodeInstallCode does not check the date, so it can store a start that begin would refuse.
  // Reading passes the check value, then reports invalid date with mode, duration and start filled
  // and Seconds left at zero.
  const InstallCodeReading reading = ReadInstallCode(EncodeInstallCode(0x55, window), {2024, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(reading.Code, KX_SDK_INSTALLER_INVALID_DATE);
  EXPECT_EQ(reading.Window.Mode, 4u);
  EXPECT_EQ(reading.Window.Duration, 120u);
  ExpectSameTime(reading.Window.Start, window.Start);
  EXPECT_EQ(reading.Seconds, 0u);

  // Month 0 and second 63 fit their bit fields but are no date either.
  for (const kx_sdk_installer_time start : {kx_sdk_installer_time{2024, 0, 1, 0, 0, 0, 0},
                                           kx_sdk_installer_time{2024, 1, 1, 0, 0, 63, 0},
                                           kx_sdk_installer_time{1979, 12, 31, 0, 0, 0, 0}}) {
    // Mode 0 and duration 10 are valid, so only the start decides. Year 1979 is below the 1980
    // minimum.
    EXPECT_EQ(ReadInstallCode(EncodeInstallCode(0x21, {0, 10, start}), {2024, 1, 1, 0, 0, 0, 0}).Code,
              KX_SDK_INSTALLER_INVALID_DATE);
  }
}

TEST(InstallerTexts, EveryCodeHasItsText) {
  const std::u16string_view texts[] = {
      u"OK", u"Fail", u"Invalid Arguments", u"Driver Not Found", u"Install in progress...", u"Install Time-Out",
      u"Install finish or done.", u"Install plan in future...", u"CRC fail.", u"Invalid date-time value.",
      u"At least one process is currently using the library."};
  // The array index is the code, so the texts must stay in the order of the KX_SDK_INSTALLER_*
  // values 0..10.
  for (std::uint32_t code = 0; code < std::size(texts); ++code) {
    EXPECT_TRUE(InstallerResultText(code) == texts[code]) << code;
  }
  // Codes past 10, up to the largest uint32, fall back to the text of code 1.
  EXPECT_TRUE(InstallerResultText(11) == std::u16string_view(u"Fail"));
  EXPECT_TRUE(InstallerResultText(0xFFFFFFFF) == std::u16string_view(u"Fail"));
}

}  // namespace
