// Build-time constants of kx_sdk_api_lib_testapp_x64 that other components
// must share byte for byte: the request channel to the SDK library (request
// table, request scrambler, authentication word) and the program's registry
// records. They describe formats, not secrets: a copy of the SDK library, or an
// installer, that speaks the same format needs exactly these values.
//
// Each section belongs to one format; change a value only together with every
// component that speaks that format (the stand-in SDK library includes this
// header for the request channel).
#pragma once

#include <cstdint>

namespace kx {

// ===========================================================================
// Request channel to the SDK library's `talk` entry
// ===========================================================================

// Request tag, the four bytes "X2PG" read as a little-endian u32.
inline constexpr uint32_t kTalkRequestTag = 0x47503258u;

// The init answer's word 1 that switches the bridge's diagnostic recorder on:
// the four bytes "XYNO" read as a little-endian u32.
inline constexpr uint32_t kDiagnosticsTag = 0x4F4E5958u;

// Request table. The stamp of a request holds two of its entries: the low half
// the entry at (timestamp mod size), the high half an entry picked at random.
inline constexpr uint32_t kRequestTableSize = 37;
inline constexpr uint16_t kRequestTable[kRequestTableSize] = {
    0xBE04, 0xE0C0, 0xDADE, 0x4DB7, 0x2EA3, 0xA2F6, 0xE345, 0xADB9, 0x7A54, 0x6EAC,
    0x5EF6, 0x21B6, 0x323D, 0x5B3D, 0xD67C, 0xFC10, 0xFCD2, 0x8D6A, 0x24DA, 0x83C3,
    0x592F, 0x63A2, 0xFA37, 0x7E16, 0x4686, 0x543E, 0x1F01, 0xA0F9, 0x361D, 0x965D,
    0x3B61, 0xEFE3, 0x5101, 0x5441, 0x87E5, 0x1228, 0x4702,
};

// Request scrambler, step 1 (keystream over the 16-bit words 2 to 27).
// Each decimal digit of a stamp word (five digits, least significant first) is
// replaced through the digit map; the mapped number m gives
//   seed       = m(word 0) * scale + seed addend
//   multiplier = m(word 1) * scale + multiplier addend   (odd: scale is even)
// The seed is multiplied by the multiplier ((word 0 + word 1) mod warm-up
// modulus + warm-up offset) times; then every word from the third on is XORed
// with (product >> key shift) and the product is multiplied once more.
inline constexpr uint8_t kScramblerDigitMap[10] = {3, 8, 1, 6, 0, 9, 4, 7, 2, 5};
inline constexpr uint32_t kScramblerDecimalScale = 10000;
inline constexpr uint32_t kScramblerSeedAddend = 4099;
inline constexpr uint32_t kScramblerMultiplierAddend = 1237;
inline constexpr uint32_t kScramblerWarmupModulus = 13;
inline constexpr uint32_t kScramblerWarmupOffset = 3;
inline constexpr uint32_t kScramblerKeyShift = 15;

// Request scrambler, step 2 (byte exchange). With L the record's last byte
// after step 1, byte k (k = 0..3) is exchanged with the byte at
//   base[k] + (L * step[k]) mod modulus[k].
// The four ranges are disjoint and lie within bytes 4 to 54, so the last byte
// never moves and the receiver can undo the exchange first.
inline constexpr uint8_t kExchangeBase[4] = {4, 17, 29, 42};
inline constexpr uint8_t kExchangeModulus[4] = {13, 12, 13, 13};
inline constexpr uint8_t kExchangeStep[4] = {1, 5, 7, 3};

// ===========================================================================
// Authentication word (first argument of every `talk` call)
// ===========================================================================
// c = negated 8-bit sum of the eight bytes of the scrambled copy's address;
// n = (number of set bits of the address & count mask) | always flag
//     | rounded-up flag when the time was rounded up to the next second;
// h = (UTC hour mod fold) * 3600 + minute * 60 + second, rounded to the
//     nearest second (at most 43200, so it fits 16 bits; 24 is a multiple of
//     the fold, so h runs cyclically modulo fold * 3600 across midnight).
// The word's bytes, by position: c ^ low(h), c ^ n, c, c ^ high(h).
inline constexpr uint32_t kAuthHourFold = 12;
inline constexpr uint8_t kAuthCountMask = 0x3F;
inline constexpr uint8_t kAuthFlagAlways = 0x80;
inline constexpr uint8_t kAuthFlagRoundedUp = 0x40;
inline constexpr uint32_t kAuthPosTimeLow = 0;
inline constexpr uint32_t kAuthPosCount = 1;
inline constexpr uint32_t kAuthPosCheck = 2;
inline constexpr uint32_t kAuthPosTimeHigh = 3;
// How far the time in a word may lie from the receiver's clock, in seconds.
inline constexpr uint32_t kAuthTimeToleranceSeconds = 5;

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
