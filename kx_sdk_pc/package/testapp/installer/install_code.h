// The installSDKCode record: a 16-byte maintenance-window announcement.
//
// Plain form (little-endian unless noted):
//   0      random byte (seeds the scrambler, stored unchanged)
//   1..6   window start, 48 bits from bit 0 up: millisecond (10), second (6),
//          minute (6), hour (5), day (5), month (4), year (12)
//   7..8   duration in seconds
//   9      mode
//   10..13 zero
//   14..15 CRC-16/DECT-X over bytes 0..13, big-endian
// Stored form: bytes 1..15 scrambled with one key schedule seeded by byte 0.
// Plain logic, no operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "installer/kx_sdk_installer.h"

inline constexpr std::size_t kInstallCodeSize = 16;
using InstallCodeBytes = std::array<std::uint8_t, kInstallCodeSize>;

struct InstallWindow {
  std::uint32_t Mode;
  std::uint32_t Duration;  // seconds
  kx_sdk_installer_time Start;
};

// CRC-16/DECT-X: polynomial 0x0589, initial value 0, no reflection, no final
// XOR.
std::uint16_t Crc16DectX(std::span<const std::uint8_t> data);

// The record's random byte: the first draw (0..32767) of the classic linear
// congruential generator seeded with the millisecond tick count, scaled to
// 0..255. The generator is our own, so the caller's C runtime state is left
// alone.
std::uint8_t InstallCodeRandomByte(std::uint32_t tickMs);

// The scrambler's signed offset for a random byte (see program_constants.h).
int InstallCodeKeyOffset(std::uint8_t random);

// Plain form with its check value. Fields wider than their bits are cut.
InstallCodeBytes PackInstallCode(std::uint8_t random, const InstallWindow& window);
InstallWindow UnpackInstallCode(const InstallCodeBytes& plain);
bool InstallCodeCheckMatches(const InstallCodeBytes& plain);

void ScrambleInstallCode(InstallCodeBytes& record);
void UnscrambleInstallCode(InstallCodeBytes& record);

// Stored form of a window.
InstallCodeBytes EncodeInstallCode(std::uint8_t random, const InstallWindow& window);

struct InstallCodeReading {
  std::uint32_t Code;     // a KX_SDK_INSTALLER_* code
  InstallWindow Window;   // filled unless the check value failed
  std::uint32_t Seconds;  // see LocateWindow
};

// Reads a stored record at time `now` (UTC): 8 when the check value does not
// match, 9 when the start is not a valid date and time, else 7, 4 or 5.
InstallCodeReading ReadInstallCode(const InstallCodeBytes& stored, const kx_sdk_installer_time& now);
