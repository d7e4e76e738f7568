// Build-time constants of kx_sdk_api_lib_testapp_x64 that other builds must
// share to read what this one writes: record formats of the registry values
// and the channel to the SDK library. They are formats, not secrets. Changing
// one makes records written by earlier builds unreadable (a damaged usage
// record is rebuilt; a window record reads as "CRC fail.").
#pragma once

#include <cstdint>

namespace kx {

// ===========================================================================
// Installer coordination: the installSDKCode window record
// ===========================================================================
//
// HKEY_LOCAL_MACHINE\SOFTWARE\Korvex, value "installSDKCode", REG_BINARY, 16
// bytes, always in the 32-bit registry view. Bytes 1 to 15 are scrambled with
// a key schedule derived from the random byte at offset 0:
//   g = r + kInstallCodeKeyAddendG, h = r + kInstallCodeKeyAddendH (mod 256)
//   d = trunc(kInstallCodeOffsetMultiplier * cos(theta)), where
//   theta = (r * kInstallCodeAngleInterval / 255 + kInstallCodeAngleShift)
//           * kInstallCodeTurnFraction * 2 pi.
// With these values every product kInstallCodeOffsetMultiplier * cos(theta)
// stays more than 1e-3 away from an integer for all 256 random bytes, so any
// correctly rounded or nearly correctly rounded cosine truncates the same.

inline constexpr std::uint8_t kInstallCodeKeyAddendG = 0x3B;
inline constexpr std::uint8_t kInstallCodeKeyAddendH = 0xA7;
inline constexpr double kInstallCodeOffsetMultiplier = 97.31;
inline constexpr double kInstallCodeAngleInterval = 3.7;
inline constexpr double kInstallCodeAngleShift = 0.413;
inline constexpr double kInstallCodeTurnFraction = 0.173;

// The registry location of the record.
inline constexpr wchar_t kInstallCodeKeyPath[] = L"SOFTWARE\\Korvex";
inline constexpr wchar_t kInstallCodeValueName[] = L"installSDKCode";

// Class identifier under which the SDK library kx_api_lib_x64.dll registers
// itself: HKEY_CLASSES_ROOT\CLSID\{...}\InProcServer32 holds its path.
inline constexpr wchar_t kSdkLibraryClassId[] = L"{6B1E2D4A-93C5-4F7E-A28B-5D0C7E19F3A6}";

// ===========================================================================
// Bridge usage record ("maintenance")
// ===========================================================================
//
// HKEY_CURRENT_USER\Software\Korvex\apiBridge, value "maintenance",
// REG_BINARY, 152 bytes. Saving scrambles every byte but the seed (2, 3) and
// the check word (150, 151): with k = check word + seed,
//   v = bits 15..8 of k, a = (bits 7..0 of k) XOR v,
//   w = bits 7..0 of k + kUsageRecordKeyAddend,
// and for each position i: byte += w; w += v;
//   v += trunc(sin(2 pi i / kUsageRecordSinePeriod) * a).
// The period is a prime above the highest position (149), so no sine is an
// exact fraction; for every position 1..149 and every a in 1..255 the
// product stays more than 5e-5 from an integer (position 0 and a = 0 give an
// exact zero). The seed bytes are then masked with the scrambled bytes at the
// two masking positions.

inline constexpr std::uint8_t kUsageRecordKeyAddend = 0x6D;
inline constexpr int kUsageRecordSinePeriod = 151;
inline constexpr int kUsageRecordSeedMaskPositionLow = 37;    // masks byte 2
inline constexpr int kUsageRecordSeedMaskPositionHigh = 119;  // masks byte 3

// Versions this bridge writes into the lowest/highest fields.
inline constexpr std::uint16_t kUsageRecordInterfaceVersion = 0x100;
inline constexpr std::uint16_t kUsageRecordBridgeVersion = 0x122;

// Run seed: kUsageRecordSeedTable[(year * 7 + day) % 32] +
//           kUsageRecordSeedTable[(month * 11 + day * 3 + year) % 32]
// (mod 65536), from the local date of kx_api_init.
inline constexpr std::uint16_t kUsageRecordSeedTable[32] = {
    0x9E37, 0x79B9, 0x7F4A, 0x7C15, 0xF39C, 0xC060, 0x5CED, 0xC834,
    0x2FE1, 0x2F8B, 0x6A09, 0xE667, 0xBB67, 0xAE85, 0x3C6E, 0xF372,
    0xA54F, 0xF53A, 0x510E, 0x527F, 0x9B05, 0x688C, 0x1F83, 0xD9AB,
    0x5BE0, 0xCD19, 0x1372, 0x4D2B, 0x8E1F, 0x0B5D, 0xD6C4, 0x3A97,
};

inline constexpr wchar_t kUsageRecordKeyPath[] = L"Software\\Korvex\\apiBridge";
inline constexpr wchar_t kUsageRecordValueName[] = L"maintenance";

}  // namespace kx
