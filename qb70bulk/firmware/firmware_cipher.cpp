// Deciphering: a word stage that rotates each payload word, then a byte
// stage that subtracts a keystream. Two ways to the same bytes: the portable
// one follows the description step by step; the fast one, taken when the
// processor has AVX2 and its extended state can be saved, works from tables
// of one period of each wave and of the keystream, which the constants make
// short (see the checks below), and handles eight words at a time.
#include "firmware_cipher.h"

#include <immintrin.h>

#include <new>

#include "core/build_constants.h"
#include "platform/kernel.h"

#if defined(__GNUC__)
#define QB70_AVX2_ROUTINE __attribute__((target("avx2")))
#else
#define QB70_AVX2_ROUTINE
#endif

namespace {

constexpr ULONG kHeaderSize = 128;

// ---------------------------------------------------------------- the waves

enum class Phase { Sine, Cosine };
enum class Form { Unsigned, Signed };

// W(phase, form, amplitude, x, period) in 32-bit two's-complement arithmetic.
LONG Wave(Phase phase, Form form, LONG amplitude, LONG x, LONG period) {
  ULONG p = static_cast<ULONG>(static_cast<LONG>(static_cast<ULONG>(x) * 2048u) / period);
  if (phase == Phase::Cosine) p += 512;
  p &= 2047;
  const LONG base = 0x10000;
  LONG value;
  if (p < 512)
    value = base + static_cast<LONG>(QB70_CIPHER_WAVE_TABLE[p]);
  else if (p < 1024)
    value = base + static_cast<LONG>(QB70_CIPHER_WAVE_TABLE[1023 - p]);
  else if (p < 1536)
    value = base - static_cast<LONG>(QB70_CIPHER_WAVE_TABLE[p - 1024]);
  else
    value = base - static_cast<LONG>(QB70_CIPHER_WAVE_TABLE[2047 - p]);
  if (form == Form::Signed) value -= base;
  return static_cast<LONG>(static_cast<ULONG>(value) * static_cast<ULONG>(amplitude)) / 65536;
}

ULONG RotationOf(ULONG s) {
  return static_cast<ULONG>(Wave(Phase::Cosine, Form::Unsigned, QB70_CIPHER_ROTATION_AMPLITUDE, static_cast<LONG>(s),
                                 QB70_CIPHER_ROTATION_PERIOD)) & 31;
}

ULONG RotateLeft(ULONG word, ULONG bits) { return bits == 0 ? word : (word << bits) | (word >> (32 - bits)); }

ULONG Le32(const UCHAR* bytes) {
  return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8 | static_cast<ULONG>(bytes[2]) << 16 |
         static_cast<ULONG>(bytes[3]) << 24;
}

void PutLe32(UCHAR* bytes, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<UCHAR>(value >> (8 * i));
}

ULONG ByteSum(const UCHAR* bytes) { return static_cast<ULONG>(bytes[0]) + bytes[1] + bytes[2] + bytes[3]; }

// ---------------------------------------------------------------- the keystream

// One decryption's generator: state v and wave counter t.
struct KEYSTREAM {
  ULONG V;
  ULONG T;
};

// One step; `sine` and `cosine` give the two wave terms for a counter value.
template <typename SineFn, typename CosineFn>
UCHAR KeystreamStep(KEYSTREAM* k, SineFn sine, CosineFn cosine) {
  k->V *= QB70_CIPHER_GENERATOR_MULTIPLIER;
  if ((k->V & QB70_CIPHER_GENERATOR_MASK) != 0) k->T += QB70_CIPHER_GENERATOR_INCREMENT;
  const LONG a = sine(k->T);
  const LONG b = cosine(k->T + 1);
  k->T += 2;
  return static_cast<UCHAR>(static_cast<ULONG>(a) + static_cast<ULONG>(b) + k->V);
}

LONG SineTerm(ULONG t) {
  return Wave(Phase::Sine, Form::Signed, QB70_CIPHER_SINE_AMPLITUDE, static_cast<LONG>(t), QB70_CIPHER_SINE_PERIOD);
}
LONG CosineTerm(ULONG t) {
  return Wave(Phase::Cosine, Form::Signed, QB70_CIPHER_COSINE_AMPLITUDE, static_cast<LONG>(t),
              QB70_CIPHER_COSINE_PERIOD);
}

// Resets the generator (a step whose value is dropped) and drops the
// number of values that cipher parameter A asks for.
template <typename SineFn, typename CosineFn>
KEYSTREAM StartKeystream(const UCHAR* header, SineFn sine, CosineFn cosine) {
  KEYSTREAM k{QB70_CIPHER_GENERATOR_SEED, 0};
  KeystreamStep(&k, sine, cosine);
  const ULONG skip = ByteSum(header + 108) & 0xFF;
  for (ULONG i = 0; i < skip; ++i) KeystreamStep(&k, sine, cosine);
  return k;
}

// ---------------------------------------------------------------- what the constants promise

constexpr bool PowerOfTwoUpTo2048(LONG period) { return period > 0 && period <= 2048 && (period & (period - 1)) == 0; }
// With such a period a wave repeats exactly every `period` counter values.
static_assert(PowerOfTwoUpTo2048(QB70_CIPHER_ROTATION_PERIOD) && PowerOfTwoUpTo2048(QB70_CIPHER_SINE_PERIOD) &&
              PowerOfTwoUpTo2048(QB70_CIPHER_COSINE_PERIOD));
// The mask and the output read only the state's low byte, and odd seed and
// multiplier keep that byte on one cycle.
static_assert((QB70_CIPHER_GENERATOR_MASK & ~0xFFu) == 0);
static_assert((QB70_CIPHER_GENERATOR_SEED & 1) == 1 && (QB70_CIPHER_GENERATOR_MULTIPLIER & 1) == 1);

constexpr ULONG kCounterSpan = QB70_CIPHER_SINE_PERIOD > QB70_CIPHER_COSINE_PERIOD
                                   ? QB70_CIPHER_SINE_PERIOD
                                   : QB70_CIPHER_COSINE_PERIOD;

// So the keystream is a function of (low byte of v, t modulo the longer wave
// period), a state that every step moves along one cycle: its length is the
// keystream's period, from any starting point of the cycle.
constexpr ULONG KeystreamPeriod() {
  auto next = [](ULONG v, ULONG t, ULONG* nv, ULONG* nt) {
    v = (v * QB70_CIPHER_GENERATOR_MULTIPLIER) & 0xFF;
    if ((v & QB70_CIPHER_GENERATOR_MASK) != 0) t += QB70_CIPHER_GENERATOR_INCREMENT;
    *nv = v;
    *nt = (t + 2) % kCounterSpan;
  };
  ULONG v0 = 0, t0 = 0;
  next(QB70_CIPHER_GENERATOR_SEED & 0xFF, 0, &v0, &t0);
  ULONG v = v0, t = t0;
  for (ULONG n = 1; n <= 256 * kCounterSpan; ++n) {
    next(v, t, &v, &t);
    if (v == v0 && t == t0) return n;
  }
  return 0;
}
constexpr ULONG kKeystreamPeriod = KeystreamPeriod();
static_assert(kKeystreamPeriod >= 32, "the fast path reads the keystream 32 bytes at a time");

// The fast path's tables, laid out in the spare bytes of the working copy.
struct CIPHER_TABLES {
  UCHAR Keystream[kKeystreamPeriod + 32];             // one period, then its first 32 values again
  ULONG Rotation[QB70_CIPHER_ROTATION_PERIOD + 8];    // one period, then its first 8 again
  SHORT Sine[QB70_CIPHER_SINE_PERIOD];
  SHORT Cosine[QB70_CIPHER_COSINE_PERIOD];
};
static_assert(sizeof(CIPHER_TABLES) + alignof(CIPHER_TABLES) <= QB70_CIPHER_WORK_SPARE);
static_assert(QB70_CIPHER_SINE_AMPLITUDE < 0x8000 && QB70_CIPHER_COSINE_AMPLITUDE < 0x8000, "terms fit a SHORT");

// ---------------------------------------------------------------- portable path

void DecipherPortable(UCHAR* work, ULONG size, UCHAR* out) {
  // Word stage, in the working copy.
  ULONG s = ByteSum(work + 112);
  UCHAR* payload = work + kHeaderSize;
  const ULONG payloadSize = size - kHeaderSize;
  for (ULONG i = 0; i + 4 <= payloadSize; i += 4, ++s) PutLe32(payload + i, RotateLeft(Le32(payload + i), RotationOf(s)));
  // Byte stage, into the file.
  KEYSTREAM k = StartKeystream(work, SineTerm, CosineTerm);
  for (ULONG i = 0; i < payloadSize; ++i)
    out[kHeaderSize + i] = static_cast<UCHAR>(payload[i] - KeystreamStep(&k, SineTerm, CosineTerm));
}

// ---------------------------------------------------------------- fast path

CIPHER_TABLES* BuildTables(UCHAR* work, ULONG size) {
  UCHAR* spare = work + size;
  const ULONG_PTR misalignment = reinterpret_cast<ULONG_PTR>(spare) % alignof(CIPHER_TABLES);
  auto* tables = new (spare + (misalignment == 0 ? 0 : alignof(CIPHER_TABLES) - misalignment)) CIPHER_TABLES;
  for (LONG x = 0; x < QB70_CIPHER_SINE_PERIOD; ++x) tables->Sine[x] = static_cast<SHORT>(SineTerm(x));
  for (LONG x = 0; x < QB70_CIPHER_COSINE_PERIOD; ++x) tables->Cosine[x] = static_cast<SHORT>(CosineTerm(x));
  for (ULONG s = 0; s < QB70_CIPHER_ROTATION_PERIOD + 8; ++s) tables->Rotation[s] = RotationOf(s);
  auto sine = [tables](ULONG t) -> LONG { return tables->Sine[t & (QB70_CIPHER_SINE_PERIOD - 1)]; };
  auto cosine = [tables](ULONG t) -> LONG { return tables->Cosine[t & (QB70_CIPHER_COSINE_PERIOD - 1)]; };
  KEYSTREAM k = StartKeystream(work, sine, cosine);
  for (ULONG i = 0; i < kKeystreamPeriod; ++i) tables->Keystream[i] = KeystreamStep(&k, sine, cosine);
  for (ULONG i = 0; i < 32; ++i) tables->Keystream[kKeystreamPeriod + i] = tables->Keystream[i];
  return tables;
}

// Returns the word sum of the deciphered payload.
QB70_AVX2_ROUTINE ULONG DecipherWithTables(const UCHAR* work, ULONG size, UCHAR* out, const CIPHER_TABLES* tables) {
  const UCHAR* in = work + kHeaderSize;
  UCHAR* target = out + kHeaderSize;
  const ULONG payloadSize = size - kHeaderSize;
  const ULONG words = payloadSize / 4;
  constexpr ULONG kRotationMask = QB70_CIPHER_ROTATION_PERIOD - 1;
  const ULONG s0 = ByteSum(work + 112);
  const __m256i thirtyTwo = _mm256_set1_epi32(32);
  __m256i sums = _mm256_setzero_si256();
  ULONG w = 0;
  ULONG key = 0;  // keystream index of payload byte 4w
  for (; w + 8 <= words; w += 8) {
    const __m256i word = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * w));
    const __m256i bits =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables->Rotation + ((s0 + w) & kRotationMask)));
    const __m256i rotated =
        _mm256_or_si256(_mm256_sllv_epi32(word, bits), _mm256_srlv_epi32(word, _mm256_sub_epi32(thirtyTwo, bits)));
    const __m256i keys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tables->Keystream + key));
    const __m256i plain = _mm256_sub_epi8(rotated, keys);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 4 * w), plain);
    sums = _mm256_add_epi32(sums, plain);
    key += 32;
    if (key >= kKeystreamPeriod) key -= kKeystreamPeriod;
  }
  ULONG lanes[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), sums);
  ULONG sum = 0;
  for (ULONG lane : lanes) sum += lane;
  const ULONG summed = 4 * w;  // bytes whose words are in the sum
  UCHAR rotated[4];
  for (; w < words; ++w) {
    PutLe32(rotated, RotateLeft(Le32(in + 4 * w), tables->Rotation[(s0 + w) & kRotationMask]));
    for (ULONG b = 0; b < 4; ++b)
      target[4 * w + b] = static_cast<UCHAR>(rotated[b] - tables->Keystream[(4 * w + b) % kKeystreamPeriod]);
  }
  for (ULONG i = 4 * words; i < payloadSize; ++i)
    target[i] = static_cast<UCHAR>(in[i] - tables->Keystream[i % kKeystreamPeriod]);
  return sum + SumFirmwareFileWords(target + summed, payloadSize - summed);
}

// The fast path when this processor and this moment allow it.
bool DecipherFast(UCHAR* work, ULONG size, UCHAR* out, ULONG* payloadSum) {
  if (!ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) return false;
  XSTATE_SAVE save;
  if (!NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save))) return false;
  *payloadSum = DecipherWithTables(work, size, out, BuildTables(work, size));
  KeRestoreExtendedProcessorState(&save);
  return true;
}

}  // namespace

ULONG DecipherFirmwareImage(UCHAR* work, ULONG size, UCHAR* out, ULONG outCapacity, ULONG* payloadSum) {
  if (out == nullptr || outCapacity < size || size < kHeaderSize) return 0;
  RtlCopyMemory(out, work, kHeaderSize);
  if (!DecipherFast(work, size, out, payloadSum)) {
    DecipherPortable(work, size, out);
    *payloadSum = SumFirmwareFileWords(out + kHeaderSize, size - kHeaderSize);
  }
  return size;
}

// Words are read as the processor reads them: this driver runs on
// little-endian processors only.
ULONG SumFirmwareFileWords(const UCHAR* buffer, ULONG size) {
  ULONG sum = 0;
  ULONG i = 0;
  for (; i + 4 <= size; i += 4) {
    ULONG word;
    RtlCopyMemory(&word, buffer + i, sizeof word);
    sum += word;
  }
  if (i < size) {
    UCHAR last[4] = {};
    RtlCopyMemory(last, buffer + i, size - i);
    sum += Le32(last);
  }
  return sum;
}
