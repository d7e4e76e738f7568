// Firmware files as kxfw writes and reads them: a 128-byte little-endian
// header, then the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kxfw {

inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kZeroFieldOffset = 8;
inline constexpr size_t kFamilyOffset = 76;
inline constexpr size_t kImageChecksumOffset = 80;
inline constexpr size_t kMinimumVersionOffset = 92;
inline constexpr size_t kTagOffset = 96;
inline constexpr size_t kTargetOffset = 100;
inline constexpr size_t kVersionOffset = 104;
inline constexpr size_t kCipherAOffset = 108;
inline constexpr size_t kCipherBOffset = 112;
inline constexpr size_t kLoadAddressOffset = 116;
inline constexpr size_t kFileChecksumOffset = 124;

// The header fields a firmware engineer sets.
struct HeaderFields {
  uint32_t family = 0;
  uint32_t target = 0;
  std::string tag;             // four characters, or empty (four zero bytes)
  uint32_t version = 0;
  uint32_t minimumVersion = 0;
  uint32_t loadAddress = 0;
  uint32_t imageChecksum = 0;
  uint32_t cipherA = 0;        // four bytes, little-endian
  uint32_t cipherB = 0;
};

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset);
void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// The 32-bit sum of the file's little-endian words, a last partial word
// padded with zero bytes.
uint32_t WordSum(const std::vector<uint8_t>& file);
// Sets the checksum field so that the file sums to 0.
void SealChecksum(std::vector<uint8_t>& file);

// A plain file ("FWFG") with `fields` and `payload`, or an enciphered one.
std::vector<uint8_t> MakeFirmwareFile(const HeaderFields& fields, const std::vector<uint8_t>& payload, bool encipher);

// What a file's header says, as read back.
struct FileSummary {
  std::string signature;
  bool enciphered = false;
  bool recognised = false;     // "FWFG" or "FZFG" with a zero field of 0
  uint32_t zeroField = 0;
  HeaderFields fields;
  uint32_t fileChecksum = 0;
  bool checksumGood = false;   // the file as it is sums to 0
  size_t size = 0;
  size_t payloadSize = 0;
  // A plain payload without its trailing 0xFF bytes (the first byte always
  // stays), rounded up to whole 32-bit words: what the display update sends.
  // Unknown for an enciphered payload.
  std::optional<size_t> trimmedPayloadSize;
};
// `payload` without its trailing 0xFF bytes (the first byte always stays),
// rounded up to a multiple of 4; 0 for an empty payload.
size_t TrimmedWordLength(const std::vector<uint8_t>& payload, size_t from = 0);

// Nullopt for a file shorter than the header.
std::optional<FileSummary> SummariseFile(const std::vector<uint8_t>& file);

}  // namespace kxfw
