/*
 * Reads a request as the bridge scrambled it and judges whether it is sound. DescrambleRequest
 * first swaps four stamp bytes back to the front, finding where they went from the last byte. It
 * then regenerates a multiplicative keystream from the restored stamp, XORs it off the other 52
 * bytes and unpacks the fields. VerifyRequest checks the decoded fields and the separately passed
 * authentication word in a fixed order (tag, check word, stamp halves, auth word) and returns the
 * first fault it meets.
 */
#include "sdklib/request_reader.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/program_constants.h"

namespace kxsim {
namespace {

// Little-endian reads at a byte offset; each wider reader is built from two halves read by the
// narrower one.
uint32_t ReadU16(const uint8_t* p, int at) { return p[at] | (p[at + 1] << 8); }
uint32_t ReadU32(const uint8_t* p, int at) { return ReadU16(p, at) | (ReadU16(p, at + 2) << 16); }
uint64_t ReadU64(const uint8_t* p, int at) {
  return ReadU32(p, at) | (static_cast<uint64_t>(ReadU32(p, at + 4)) << 32);
}

// The stamp word written as five decimal digits, each put through the digit map.
uint32_t MappedDecimal(uint32_t word) {
  char digits[8];
  // A 16-bit word always fits five digits, so zero padding gives a fixed width: 42 becomes
  // "00042", and each digit is replaced through the map and folded back in as value * 10 + mapped
  // digit.
  std::snprintf(digits, sizeof digits, "%05u", word);
  uint32_t value = 0;
  for (int i = 0; i < 5; ++i) value = value * 10 + kx::kScramblerDigitMap[digits[i] - '0'];
  return value;
}

uint32_t TimeOfDayCount(uint64_t utc_ms_of_day) {
  // Rounds to the nearest second, ties up: 1499 ms gives 1 s and 1500 ms gives 2 s. The modulo
  // first brings a value of a day or more back inside one day.
  uint64_t rounded_seconds = (utc_ms_of_day % 86400000u + 500) / 1000;
  uint32_t hour = static_cast<uint32_t>(rounded_seconds / 3600);
  uint32_t rest = static_cast<uint32_t>(rounded_seconds % 3600);
  // 24:00:00 after rounding is hour 24, which folds like hour 0.
  return (hour % kx::kAuthHourFold) * 3600 + rest;
}

int BitCount(uint64_t v) {
  int n = 0;
  // Clears the lowest set bit on each pass, so the loop runs once per set bit.
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

DecodedRequest DescrambleRequest(const uint8_t* scrambled) {
  uint8_t b[kRequestBytes];
  std::memcpy(b, scrambled, sizeof b);

  // The last byte was never moved: it tells where the stamp's bytes went.
  // Undo the exchanges from the last to the first.
  for (int k = 3; k >= 0; --k) {
    // Each position depends only on k's table entries and the last byte as received, still masked
    // by the keystream. The keystream can only be rebuilt from the stamp, so these swaps must be
    // undone first, and in reverse order so overlapping positions come back right.
    int at = kx::kExchangeBase[k] + (b[kRequestBytes - 1] * kx::kExchangeStep[k]) % kx::kExchangeModulus[k];
    uint8_t t = b[k];
    b[k] = b[at];
    b[at] = t;
  }

  // Regenerate the keystream from the restored stamp.
  uint32_t w0 = ReadU16(b, 0);
  // Words 0 and 1 are the restored stamp; the keystream is seeded from them and so never covers
  // bytes 0 to 3.
  uint32_t w1 = ReadU16(b, 2);
  uint32_t mul = MappedDecimal(w1) * kx::kScramblerDecimalScale + kx::kScramblerMultiplierAddend;
  uint32_t x = MappedDecimal(w0) * kx::kScramblerDecimalScale + kx::kScramblerSeedAddend;
  // All arithmetic wraps modulo 2^32; the warm-up steps the generator a stamp-dependent number of
  // times before the first key is taken.
  for (uint32_t n = (w0 + w1) % kx::kScramblerWarmupModulus + kx::kScramblerWarmupOffset; n > 0; --n) {
    x *= mul;
  }
  for (int word = 2; word < static_cast<int>(kRequestBytes / 2); ++word) {
    // Each 16-bit key masks one little-endian word from byte 4 through the last byte, and the
    // generator advances once per word.
    uint32_t key = (x >> kx::kScramblerKeyShift) & 0xFFFF;
    b[2 * word] ^= key & 0xFF;
    b[2 * word + 1] ^= key >> 8;
    x *= mul;
  }

  DecodedRequest r;
  // The offsets are fixed by the channel format; the check word's top byte is the last request
  // byte, the one that picked the swap positions.
  r.stamp = ReadU32(b, 0);
  r.tag = ReadU32(b, 4);
  r.opcode = ReadU32(b, 8);
  r.timestamp = ReadU64(b, 12);
  r.output_address = ReadU64(b, 20);
  r.input_address = ReadU64(b, 28);
  r.return_address = ReadU64(b, 36);
  r.output_length = ReadU32(b, 44);
  r.input_length = ReadU32(b, 48);
  r.check_word = ReadU32(b, 52);
  return r;
}

RequestFault VerifyRequest(const DecodedRequest& r, uint32_t auth_word, uint64_t request_address,
                           uint64_t utc_ms_of_day_now) {
  if (r.tag != kx::kTalkRequestTag) return RequestFault::kTag;

  // The check word plus the 32-bit halves of both block addresses must wrap to zero. With output
  // 0x1_00000010 and input 0 the halves sum to 0x11, so only check word 0xFFFFFFEF passes.
  uint64_t sum = r.check_word;
  for (uint64_t address : {r.output_address, r.input_address}) {
    sum += (address & 0xFFFFFFFFu) + (address >> 32);
  }
  if ((sum & 0xFFFFFFFFu) != 0) return RequestFault::kCheckWord;

  // The stamp's low half must be the table entry picked by the timestamp's low 32 bits; the high
  // half only has to appear somewhere in the table.
  if ((r.stamp & 0xFFFF) != kx::kRequestTable[r.timestamp % 0x100000000u % kx::kRequestTableSize]) {
    return RequestFault::kStamp;
  }
  bool high_known = false;
  for (uint16_t entry : kx::kRequestTable) high_known |= entry == (r.stamp >> 16);
  if (!high_known) return RequestFault::kStamp;

  uint8_t word[4];
  for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(auth_word >> (8 * i));
  uint8_t address_sum = 0;
  for (int i = 0; i < 8; ++i) address_sum = static_cast<uint8_t>(address_sum + (request_address >> (8 * i)));
  // Every other auth byte is stored XORed with this check byte c, and c itself must cancel the
  // byte-wise sum of the request's address modulo 256.
  const uint8_t c = word[kx::kAuthPosCheck];
  if (static_cast<uint8_t>(c + address_sum) != 0) return RequestFault::kAuthWord;
  const uint8_t n = word[kx::kAuthPosCount] ^ c;
  if (!(n & kx::kAuthFlagAlways)) return RequestFault::kAuthWord;
  // The count field must equal the address's set-bit count under the mask. Besides it, only the
  // always flag and the rounded-up flag may be set, and the always flag must be.
  if ((n & kx::kAuthCountMask) != (BitCount(request_address) & kx::kAuthCountMask)) {
    return RequestFault::kAuthWord;
  }
  const uint8_t other_bits = static_cast<uint8_t>(
      ~(kx::kAuthFlagAlways | kx::kAuthFlagRoundedUp | kx::kAuthCountMask));
  if (n & other_bits) return RequestFault::kAuthWord;

  const uint32_t h = (word[kx::kAuthPosTimeLow] ^ c) | ((word[kx::kAuthPosTimeHigh] ^ c) << 8);
  const uint32_t cycle = kx::kAuthHourFold * 3600;
  if (h > cycle) return RequestFault::kAuthWord;
  const uint32_t mine = TimeOfDayCount(utc_ms_of_day_now);
  // apart is how far the sender's time lies ahead of the receiver's around the folded cycle, so a
  // small lead or lag passes even across the wrap. With h 5 and mine cycle - 3, apart is 8 and
  // cycle - apart is nearly a whole cycle, so the request passes if 8 is within tolerance.
  const uint32_t apart = (h + cycle - mine) % cycle;
  if (apart > kx::kAuthTimeToleranceSeconds && cycle - apart > kx::kAuthTimeToleranceSeconds) {
    return RequestFault::kAuthWord;
  }
  return RequestFault::kNone;
}

}  // namespace kxsim
