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
// Installer coordination record (installSDKCode under HKLM\SOFTWARE\Korvex)
// ===========================================================================

// ===========================================================================
// Bridge usage record ("maintenance" under HKCU\Software\Korvex\apiBridge)
// ===========================================================================

}  // namespace kx
