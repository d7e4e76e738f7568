/*
 * Builds and reads the 16-byte window record. EncodeInstallCode packs the window with a CRC over
 * bytes 0..13, then scrambles bytes 1..15 with a key seeded by byte 0. ReadInstallCode reverses
 * this in a fixed order: unscramble, check the CRC, unpack, validate the start, then place the
 * window against the given time. Byte 0 is never scrambled, so the reader rebuilds the same key.
 */
#include "installer/install_code.h"

#include <cmath>
#include <numbers>

#include "common/program_constants.h"
#include "installer/window_calendar.h"

// MSB first: each byte enters the high half of crc, then eight shifts follow, XORing the
// polynomial whenever the bit shifted out was set.
std::uint16_t Crc16DectX(std::span<const std::uint8_t> data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : data) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x0589) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Unsigned arithmetic wraps mod 2^32. Worked: tickMs 0 gives state 2531011, draw 38, and byte
// 38*255/32767 = 0; a draw of 32767 gives 255.
std::uint8_t InstallCodeRandomByte(std::uint32_t tickMs) {
  const std::uint32_t state = tickMs * 214013u + 2531011u;
  const std::uint32_t draw = (state >> 16) & 0x7FFF;
  return static_cast<std::uint8_t>(draw * 255 / 32767);
}

int InstallCodeKeyOffset(std::uint8_t random) {
  // The constants keep the product well away from integers, so truncation
  // gives the same offset with any accurate cosine (see program_constants.h).
  const double theta =
      (random * kx::kInstallCodeAngleInterval / 255.0 + kx::kInstallCodeAngleShift) * kx::kInstallCodeTurnFraction * 2.0 *
      std::numbers::pi;
  // Truncation goes toward zero, so the offset is signed: -2.7 gives -2 and 2.7 gives 2.
  return static_cast<int>(std::trunc(kx::kInstallCodeOffsetMultiplier * std::cos(theta)));
}

InstallCodeBytes PackInstallCode(std::uint8_t random, const InstallWindow& window) {
  const kx_sdk_installer_time& t = window.Start;
  // Each field is masked to its width before shifting, so month 17 keeps only 1 and cannot spill
  // into year; the widths sum to 48 bits, exactly bytes 1..6.
  const std::uint64_t start = (std::uint64_t{t.millisecond} & 0x3FF) | (std::uint64_t{t.second} & 0x3F) << 10 |
                              (std::uint64_t{t.minute} & 0x3F) << 16 | (std::uint64_t{t.hour} & 0x1F) << 22 |
                              (std::uint64_t{t.day} & 0x1F) << 27 | (std::uint64_t{t.month} & 0x0F) << 32 |
                              (std::uint64_t{t.year} & 0xFFF) << 36;
  InstallCodeBytes plain{};
  plain[0] = random;
  for (int i = 0; i < 6; ++i) plain[1 + i] = static_cast<std::uint8_t>(start >> (8 * i));
  // Only the low 16 bits of Duration and the low 8 of Mode survive; bytes 10..13 stay zero from
  // the value-initialised array.
  plain[7] = static_cast<std::uint8_t>(window.Duration);
  plain[8] = static_cast<std::uint8_t>(window.Duration >> 8);
  plain[9] = static_cast<std::uint8_t>(window.Mode);
  const std::uint16_t crc = Crc16DectX(std::span(plain).first(14));
  plain[14] = static_cast<std::uint8_t>(crc >> 8);
  plain[15] = static_cast<std::uint8_t>(crc);
  return plain;
}

// Checks nothing itself; ReadInstallCode tests the CRC before calling it and the date after.
InstallWindow UnpackInstallCode(const InstallCodeBytes& plain) {
  std::uint64_t start = 0;
  for (int i = 0; i < 6; ++i) start |= std::uint64_t{plain[1 + i]} << (8 * i);
  InstallWindow window{};
  window.Start.millisecond = static_cast<std::uint16_t>(start & 0x3FF);
  window.Start.second = static_cast<std::uint16_t>((start >> 10) & 0x3F);
  window.Start.minute = static_cast<std::uint16_t>((start >> 16) & 0x3F);
  window.Start.hour = static_cast<std::uint16_t>((start >> 22) & 0x1F);
  window.Start.day = static_cast<std::uint16_t>((start >> 27) & 0x1F);
  window.Start.month = static_cast<std::uint16_t>((start >> 32) & 0x0F);
  window.Start.year = static_cast<std::uint16_t>((start >> 36) & 0xFFF);
  window.Duration = plain[7] | plain[8] << 8;
  window.Mode = plain[9];
  return window;
}

bool InstallCodeCheckMatches(const InstallCodeBytes& plain) {
  const std::uint16_t crc = Crc16DectX(std::span(plain).first(14));
  return plain[14] == static_cast<std::uint8_t>(crc >> 8) && plain[15] == static_cast<std::uint8_t>(crc);
}

namespace {

// One running key over bytes 1..15 in order.
struct InstallCodeKey {
  // G is XORed into each byte, H added and D subtracted; G and H change per byte, while D stays
  // fixed for the record.
  std::uint8_t G;
  std::uint8_t H;
  int D;

  explicit InstallCodeKey(std::uint8_t random)
      : G(static_cast<std::uint8_t>(random + kx::kInstallCodeKeyAddendG)),
        H(static_cast<std::uint8_t>(random + kx::kInstallCodeKeyAddendH)),
        D(InstallCodeKeyOffset(random)) {}

  void Advance() {
    // G uses the old H, so the order of these two lines matters.
    G = static_cast<std::uint8_t>(((G << 1) | (G >> 7)) + H);
    H = static_cast<std::uint8_t>((H >> 1) | (H << 7));
  }
};

}  // namespace

void ScrambleInstallCode(InstallCodeBytes& record) {
  InstallCodeKey key(record[0]);
  for (std::size_t i = 1; i < kInstallCodeSize; ++i) {
    // Computed in int and cut to 8 bits, so the result is mod 256 and a negative D simply adds.
    record[i] = static_cast<std::uint8_t>((key.G ^ record[i]) + key.H - key.D);
    key.Advance();
  }
}

void UnscrambleInstallCode(InstallCodeBytes& record) {
  InstallCodeKey key(record[0]);
  for (std::size_t i = 1; i < kInstallCodeSize; ++i) {
    // Each step of ScrambleInstallCode is undone in reverse: subtract H, add D, then XOR G, with
    // the key advanced identically.
    record[i] = static_cast<std::uint8_t>(key.G ^ static_cast<std::uint8_t>(record[i] - key.H + key.D));
    key.Advance();
  }
}

InstallCodeBytes EncodeInstallCode(std::uint8_t random, const InstallWindow& window) {
  InstallCodeBytes record = PackInstallCode(random, window);
  ScrambleInstallCode(record);
  return record;
}

InstallCodeReading ReadInstallCode(const InstallCodeBytes& stored, const kx_sdk_installer_time& now) {
  // Starts zeroed, so a CRC failure returns an all-zero Window, and an invalid date returns
  // Seconds 0.
  InstallCodeReading reading{};
  InstallCodeBytes plain = stored;
  UnscrambleInstallCode(plain);
  if (!InstallCodeCheckMatches(plain)) {
    reading.Code = KX_SDK_INSTALLER_CRC_FAIL;
    return reading;
  }
  reading.Window = UnpackInstallCode(plain);
  if (!IsValidWindowTime(reading.Window.Start)) {
    reading.Code = KX_SDK_INSTALLER_INVALID_DATE;
    return reading;
  }
  const WindowPosition position = LocateWindow(reading.Window.Start, reading.Window.Duration, now);
  reading.Code = position.Code;
  reading.Seconds = position.Seconds;
  return reading;
}
