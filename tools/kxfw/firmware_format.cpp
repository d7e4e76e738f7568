/*
 * Writes and reads back the firmware file layout declared in the header. MakeFirmwareFile puts the
 * signature and each field at its fixed offset with PutLe32 and appends the payload. It then
 * either passes the file to EncipherFile, which changes the signature and payload and reseals, or
 * seals it directly. SealChecksum makes the 32-bit sum of all little-endian words zero, which
 * SummariseFile checks as it reads the same offsets back with Le32.
 */
#include "firmware_format.h"

#include "file_cipher.h"

namespace kxfw {

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
         uint32_t{bytes[offset + 3]} << 24;
}

void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t WordSum(const std::vector<uint8_t>& file) {
  uint32_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 4)
    for (size_t b = 0; b < 4 && i + b < file.size(); ++b) sum += uint32_t{file[i + b]} << (8 * b);
  return sum;
}

void SealChecksum(std::vector<uint8_t>& file) {
  // The field is zeroed first so that WordSum leaves out its old value. Storing the negated sum
  // then makes the total 0 mod 2^32: a rest summing to 5 gets the field 0xFFFFFFFB.
  PutLe32(file, kFileChecksumOffset, 0);
  PutLe32(file, kFileChecksumOffset, 0u - WordSum(file));
}

std::vector<uint8_t> MakeFirmwareFile(const HeaderFields& fields, const std::vector<uint8_t>& payload, bool encipher) {
  std::vector<uint8_t> file(kHeaderSize, 0);
  file[0] = 'F';
  file[1] = 'W';
  file[2] = 'F';
  file[3] = 'G';
  PutLe32(file, kFamilyOffset, fields.family);
  PutLe32(file, kImageChecksumOffset, fields.imageChecksum);
  PutLe32(file, kMinimumVersionOffset, fields.minimumVersion);
  // A tag shorter than four characters leaves the remaining bytes zero, and characters past the
  // fourth are dropped.
  for (size_t i = 0; i < 4 && i < fields.tag.size(); ++i) file[kTagOffset + i] = static_cast<uint8_t>(fields.tag[i]);
  PutLe32(file, kTargetOffset, fields.target);
  PutLe32(file, kVersionOffset, fields.version);
  PutLe32(file, kCipherAOffset, fields.cipherA);
  PutLe32(file, kCipherBOffset, fields.cipherB);
  PutLe32(file, kLoadAddressOffset, fields.loadAddress);
  file.insert(file.end(), payload.begin(), payload.end());
  if (encipher)
    EncipherFile(file);
  else
    SealChecksum(file);
  return file;
}

size_t TrimmedWordLength(const std::vector<uint8_t>& bytes, size_t from) {
  if (bytes.size() <= from) return 0;
  size_t end = bytes.size();
  while (end > from + 1 && bytes[end - 1] == 0xFF) --end;
  // Example: a 10-byte payload ending in three 0xFF bytes trims to 7, which rounds up to 8. An
  // all-0xFF payload gives 1, which rounds up to 4.
  return (end - from + 3) / 4 * 4;
}

std::optional<FileSummary> SummariseFile(const std::vector<uint8_t>& file) {
  if (file.size() < kHeaderSize) return std::nullopt;
  FileSummary s;
  s.signature.assign(file.begin(), file.begin() + 4);
  s.enciphered = s.signature == "FZFG";
  s.zeroField = Le32(file, kZeroFieldOffset);
  s.recognised = (s.signature == "FWFG" || s.enciphered) && s.zeroField == 0;
  s.fields.family = Le32(file, kFamilyOffset);
  s.fields.imageChecksum = Le32(file, kImageChecksumOffset);
  s.fields.minimumVersion = Le32(file, kMinimumVersionOffset);
  s.fields.tag.assign(file.begin() + kTagOffset, file.begin() + kTagOffset + 4);
  s.fields.target = Le32(file, kTargetOffset);
  s.fields.version = Le32(file, kVersionOffset);
  s.fields.cipherA = Le32(file, kCipherAOffset);
  s.fields.cipherB = Le32(file, kCipherBOffset);
  s.fields.loadAddress = Le32(file, kLoadAddressOffset);
  s.fileChecksum = Le32(file, kFileChecksumOffset);
  s.checksumGood = WordSum(file) == 0;
  s.size = file.size();
  s.payloadSize = file.size() - kHeaderSize;
  // Left unset for enciphered files, whose bytes after the header are not the plain payload.
  if (!s.enciphered) s.trimmedPayloadSize = TrimmedWordLength(file, kHeaderSize);
  return s;
}

}  // namespace kxfw
