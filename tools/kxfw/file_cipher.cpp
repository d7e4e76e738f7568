#include "file_cipher.h"

#include "core/build_constants.h"
#include "firmware_format.h"

namespace kxfw {

namespace {

// The wave W(x) with the cosine phase when `cosine`, signed when `isSigned`;
// 32-bit two's-complement throughout.
int32_t Wave(bool cosine, bool isSigned, int32_t amplitude, int32_t x, int32_t period) {
  const int32_t scaled = static_cast<int32_t>(static_cast<uint32_t>(x) * 2048u);
  uint32_t p = static_cast<uint32_t>(scaled / period) + (cosine ? 512u : 0u);
  p %= 2048;
  int32_t value;
  if (p < 512)
    value = 0x10000 + static_cast<int32_t>(QB70_CIPHER_WAVE_TABLE[p]);
  else if (p < 1024)
    value = 0x10000 + static_cast<int32_t>(QB70_CIPHER_WAVE_TABLE[1023 - p]);
  else if (p < 1536)
    value = 0x10000 - static_cast<int32_t>(QB70_CIPHER_WAVE_TABLE[p - 1024]);
  else
    value = 0x10000 - static_cast<int32_t>(QB70_CIPHER_WAVE_TABLE[2047 - p]);
  if (isSigned) value -= 0x10000;
  return static_cast<int32_t>(static_cast<uint32_t>(value) * static_cast<uint32_t>(amplitude)) / 65536;
}

class Keystream {
 public:
  // Reset (one value dropped), then `skip` more values dropped.
  explicit Keystream(uint32_t skip) {
    Next();
    for (uint32_t i = 0; i < skip; ++i) Next();
  }
  uint8_t Next() {
    v_ *= QB70_CIPHER_GENERATOR_MULTIPLIER;
    if ((v_ & QB70_CIPHER_GENERATOR_MASK) != 0) t_ += QB70_CIPHER_GENERATOR_INCREMENT;
    const int32_t a = Wave(false, true, QB70_CIPHER_SINE_AMPLITUDE, static_cast<int32_t>(t_), QB70_CIPHER_SINE_PERIOD);
    const int32_t b =
        Wave(true, true, QB70_CIPHER_COSINE_AMPLITUDE, static_cast<int32_t>(t_ + 1), QB70_CIPHER_COSINE_PERIOD);
    t_ += 2;
    return static_cast<uint8_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) + v_);
  }

 private:
  uint32_t v_ = QB70_CIPHER_GENERATOR_SEED;
  uint32_t t_ = 0;
};

uint32_t ByteSum(const std::vector<uint8_t>& file, size_t offset) {
  return uint32_t{file[offset]} + file[offset + 1] + file[offset + 2] + file[offset + 3];
}

uint32_t RotateRight(uint32_t word, uint32_t bits) { return bits == 0 ? word : (word >> bits) | (word << (32 - bits)); }

}  // namespace

void EncipherFile(std::vector<uint8_t>& file) {
  file[1] = 'Z';
  // Byte stage first (the decoder undoes it last): add the keystream.
  Keystream keys(ByteSum(file, kCipherAOffset) & 0xFF);
  for (size_t i = kHeaderSize; i < file.size(); ++i) file[i] = static_cast<uint8_t>(file[i] + keys.Next());
  // Word stage: rotate each whole payload word right by what the decoder
  // rotates it left.
  uint32_t s = ByteSum(file, kCipherBOffset);
  for (size_t i = kHeaderSize; i + 4 <= file.size(); i += 4, ++s) {
    const uint32_t bits = static_cast<uint32_t>(Wave(true, false, QB70_CIPHER_ROTATION_AMPLITUDE,
                                                     static_cast<int32_t>(s), QB70_CIPHER_ROTATION_PERIOD)) & 31;
    PutLe32(file, i, RotateRight(Le32(file, i), bits));
  }
  SealChecksum(file);
}

}  // namespace kxfw
