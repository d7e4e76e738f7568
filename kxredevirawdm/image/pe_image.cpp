/*
 * Parses a PE32+ file held in a byte vector into an Image. ReadImage checks the MZ and PE
 * signatures and reads the header fields and the section table. It then maps directory addresses
 * to file offsets through the sections to read the import table and the version and message-table
 * resources. Every read goes through Reader, whose bounds check throws. ReadImage catches the
 * exception and stores its text in Image::error, keeping the fields read so far. The checksum is
 * recomputed from the raw bytes with the stored field skipped.
 */
#include "pe_image.h"

#include <stdexcept>

namespace kxpe {

namespace {

// Bounds-checked little-endian reads; a read past the end throws and the
// image is reported unreadable.
struct Reader {
  const std::vector<uint8_t>& bytes;
  // Wider values are assembled from single checked byte reads. A U32 starting at one of the last
  // three bytes therefore throws instead of reading past the vector.
  uint32_t U8(size_t at) const {
    if (at >= bytes.size()) throw std::runtime_error("read past the end of the image");
    return bytes[at];
  }
  uint32_t U16(size_t at) const { return U8(at) | U8(at + 1) << 8; }
  uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }
  std::string Text(size_t at) const {
    std::string text;
    // Reads bytes until a NUL. An unterminated string runs into the end of the image and throws.
    for (uint32_t c; (c = U8(at)) != 0; ++at) text += static_cast<char>(c);
    return text;
  }
};

// Indexes into the optional header's data-directory array.
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kRelocationDirectory = 5;
constexpr uint32_t kTlsDirectory = 9;
// Resource type ids: 16 is RT_VERSION and 11 is RT_MESSAGETABLE.
constexpr uint32_t kVersionResource = 16;
constexpr uint32_t kMessageTableResource = 11;

// Maps a relative virtual address through the first section whose range holds it and whose raw
// data covers it. An address in the zero-filled tail past rawSize, or in no section, throws.
// Example: rva 0x1010 in a section at 0x1000 with raw offset 0x400 maps to file offset 0x410.
size_t OffsetOf(const Image& image, uint32_t rva) {
  for (const Section& s : image.sections)
    if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize) &&
        rva - s.virtualAddress < s.rawSize)
      return s.rawOffset + (rva - s.virtualAddress);
  throw std::runtime_error("address outside every section");
}

void ReadImports(const Reader& r, Image& image, uint32_t rva) {
  // Import descriptors are 20 bytes each, with the lookup table at +0, the name at +12 and the
  // address table at +16. An all-zero descriptor ends the list.
  for (size_t at = OffsetOf(image, rva);; at += 20) {
    const uint32_t lookup = r.U32(at);
    const uint32_t name = r.U32(at + 12);
    const uint32_t thunks = r.U32(at + 16);
    if (lookup == 0 && name == 0 && thunks == 0) return;
    Import import{r.Text(OffsetOf(image, name)), {}};
    // Uses the lookup table when present, else the address table. PE32+ thunks are 8 bytes, and an
    // all-zero thunk ends the module's list.
    for (size_t t = OffsetOf(image, lookup != 0 ? lookup : thunks);; t += 8) {
      const uint32_t low = r.U32(t);
      const uint32_t high = r.U32(t + 4);
      if (low == 0 && high == 0) break;
      // The top bit of the high word marks an import by ordinal, with the ordinal in the low 16
      // bits. Otherwise low is the rva of a hint/name entry, whose name starts after its 2-byte
      // hint.
      if ((high & 0x80000000u) != 0)
        import.functions.push_back("#" + std::to_string(low & 0xFFFF));
      else
        import.functions.push_back(r.Text(OffsetOf(image, low) + 2));
    }
    image.imports.push_back(std::move(import));
  }
}

// The data of the first resource of `type` (any name, any language), as
// (file offset, size); size 0 when there is none.
std::pair<size_t, uint32_t> FindResource(const Reader& r, const Image& image, uint32_t rootRva, uint32_t type) {
  const size_t root = OffsetOf(image, rootRva);
  auto entries = [&](size_t directory) {
    std::vector<std::pair<uint32_t, uint32_t>> list;  // (id or name, offset)
    // A resource directory holds its named and id entry counts at +12 and +14, followed by 8-byte
    // entries from +16. Each entry is a name or id, then an offset.
    const uint32_t count = r.U16(directory + 12) + r.U16(directory + 14);
    for (uint32_t i = 0; i < count; ++i) list.emplace_back(r.U32(directory + 16 + 8 * i), r.U32(directory + 20 + 8 * i));
    return list;
  };
  for (const auto& [id, typeOffset] : entries(root)) {
    // Only a type entry with the high bit set points to a subdirectory. The mask strips that bit
    // to leave an offset from the resource root.
    if (id != type || (typeOffset & 0x80000000u) == 0) continue;
    const auto names = entries(root + (typeOffset & 0x7FFFFFFF));
    // The first name, and then its first language, must lead to a data entry, which has the high
    // bit clear. Otherwise the next entry of the same type is tried.
    if (names.empty() || (names[0].second & 0x80000000u) == 0) continue;
    const auto languages = entries(root + (names[0].second & 0x7FFFFFFF));
    if (languages.empty() || (languages[0].second & 0x80000000u) != 0) continue;
    const size_t dataEntry = root + languages[0].second;
    // The data entry holds an rva, not a file offset, so it is mapped through the sections. The
    // size follows at +4.
    return {OffsetOf(image, r.U32(dataEntry)), r.U32(dataEntry + 4)};
  }
  return {0, 0};
}

// Reads UTF-16 units until a NUL or until fewer than two bytes remain before end. *after points
// just past the NUL, or at where reading stopped.
std::u16string Wide(const Reader& r, size_t at, size_t end, size_t* after) {
  std::u16string text;
  for (; at + 1 < end; at += 2) {
    const char16_t c = static_cast<char16_t>(r.U16(at));
    if (c == 0) {
      at += 2;
      break;
    }
    text += c;
  }
  *after = at;
  return text;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t Align4(size_t at) { return (at + 3) & ~size_t{3}; }

// One node of a version resource: length, value length, type, key, value,
// then its children, each 4-byte aligned.
void ReadVersionNode(const Reader& r, Image& image, size_t at, size_t end, int depth) {
  const size_t length = r.U16(at);
  const size_t valueLength = r.U16(at + 2);
  const uint32_t type = r.U16(at + 4);
  // The node is clipped to its parent's end, so an oversized length cannot lead reads beyond the
  // parent.
  const size_t nodeEnd = std::min(end, at + length);
  size_t after = 0;
  const std::u16string key = Wide(r, at + 6, nodeEnd, &after);
  size_t value = Align4(after);
  // Only the root node's value is taken as the fixed version info. It must hold at least 52 bytes
  // and start with its signature. File version, OS, type and subtype sit at +8, +12, +32, +36 and
  // +40.
  if (depth == 0 && valueLength >= 52 && r.U32(value) == 0xFEEF04BD) {
    image.fixedVersion.fileVersionMS = r.U32(value + 8);
    image.fixedVersion.fileVersionLS = r.U32(value + 12);
    image.fixedVersion.fileOS = r.U32(value + 32);
    image.fixedVersion.fileType = r.U32(value + 36);
    image.fixedVersion.fileSubtype = r.U32(value + 40);
  }
  // Depth 0 is the root, 1 StringFileInfo, 2 a string table and 3 a string. A string's text value
  // is read up to the node's end.
  if (depth == 3 && type == 1) {  // a string of a string table
    size_t ignored = 0;
    image.versionStrings[key] = valueLength > 0 ? Wide(r, value, nodeEnd, &ignored) : std::u16string();
    return;
  }
  // For text nodes valueLength counts UTF-16 units, so it is doubled to get bytes. Children start
  // at the next 4-byte boundary.
  size_t child = Align4(value + (type == 1 ? valueLength * 2 : valueLength));
  while (child + 6 <= nodeEnd) {
    const size_t childLength = r.U16(child);
    // A zero-length child would never advance, so it ends the walk.
    if (childLength == 0) break;
    ReadVersionNode(r, image, child, nodeEnd, depth + 1);
    child = Align4(child + childLength);
  }
}

void ReadMessages(const Reader& r, Image& image, size_t at, size_t size) {
  // The table starts with a block count, followed by 12-byte blocks: lowest id, highest id, and
  // entry offset from the table start.
  const uint32_t blocks = r.U32(at);
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint32_t low = r.U32(at + 4 + 12 * b);
    const uint32_t high = r.U32(at + 8 + 12 * b);
    size_t entry = at + r.U32(at + 12 + 12 * b);
    // Each entry is a 16-bit length, 16-bit flags, then text; flag bit 0 marks UTF-16, otherwise
    // one byte per character. The walk stops at the block's last id or the table's end.
    for (uint32_t id = low; id <= high && entry < at + size; ++id) {
      const size_t length = r.U16(entry);
      const bool unicode = (r.U16(entry + 2) & 1) != 0;
      std::u16string text;
      for (size_t i = 4; i < length; i += unicode ? 2 : 1) {
        const char16_t c = static_cast<char16_t>(unicode ? r.U16(entry + i) : r.U8(entry + i));
        if (c == 0) break;
        text += c;
      }
      image.messages[id] = text;
      // A zero length would revisit the same entry forever, so the block ends after storing it.
      if (length == 0) break;
      entry += length;
    }
  }
}

}  // namespace

uint32_t ComputeChecksum(const std::vector<uint8_t>& bytes, size_t checksumOffset) {
  uint64_t sum = 0;
  // Sums little-endian 16-bit words, taking an odd last byte alone and skipping the four checksum
  // bytes. The carry is folded back at each step. Example: bytes FF FF 02 00 sum to 0x10001, which
  // folds to 0x0002.
  for (size_t at = 0; at < bytes.size(); at += 2) {
    if (at >= checksumOffset && at < checksumOffset + 4) continue;
    uint32_t word = bytes[at];
    if (at + 1 < bytes.size()) word |= static_cast<uint32_t>(bytes[at + 1]) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // A final fold absorbs any carry left before the file length is added; in the example above 4 is
  // added, giving 6.
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + bytes.size());
}

Image ReadImage(const std::vector<uint8_t>& bytes) {
  Image image;
  const Reader r{bytes};
  try {
    if (r.U16(0) != 0x5A4D) throw std::runtime_error("no MZ header");
    // The PE header's file offset is stored at 0x3C of the DOS header.
    const size_t pe = r.U32(0x3C);
    if (r.U32(pe) != 0x00004550) throw std::runtime_error("no PE signature");
    image.machine = static_cast<uint16_t>(r.U16(pe + 4));
    const uint32_t sectionCount = r.U16(pe + 6);
    const size_t optionalSize = r.U16(pe + 20);
    image.characteristics = static_cast<uint16_t>(r.U16(pe + 22));
    // The optional header follows the 4-byte signature and the 20-byte file header.
    const size_t optional = pe + 24;
    image.magic = static_cast<uint16_t>(r.U16(optional));
    // Only PE32+ is accepted, because the offsets below, such as the data directories at +112,
    // hold only for that layout.
    if (image.magic != 0x20B) throw std::runtime_error("not a PE32+ image");
    image.entryPoint = r.U32(optional + 16);
    image.checksum = r.U32(optional + 64);
    image.subsystem = static_cast<uint16_t>(r.U16(optional + 68));
    image.dllCharacteristics = static_cast<uint16_t>(r.U16(optional + 70));
    image.computedChecksum = ComputeChecksum(bytes, optional + 64);
    // The number of data directories. An index at or past this count reads as absent.
    const uint32_t directories = r.U32(optional + 108);
    auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
      if (index >= directories) return {0, 0};
      return {r.U32(optional + 112 + 8 * index), r.U32(optional + 116 + 8 * index)};
    };
    for (uint32_t i = 0; i < sectionCount; ++i) {
      // The section table follows the optional header at its declared size. Each header is 40
      // bytes, with an 8-byte name that need not be NUL-terminated.
      const size_t at = optional + optionalSize + 40 * i;
      Section s;
      for (size_t c = 0; c < 8 && r.U8(at + c) != 0; ++c) s.name += static_cast<char>(r.U8(at + c));
      s.virtualSize = r.U32(at + 8);
      s.virtualAddress = r.U32(at + 12);
      s.rawSize = r.U32(at + 16);
      s.rawOffset = r.U32(at + 20);
      s.characteristics = r.U32(at + 36);
      image.sections.push_back(s);
    }
    image.tlsDirectorySize = directory(kTlsDirectory).second;
    image.relocationDirectorySize = directory(kRelocationDirectory).second;
    if (directory(kImportDirectory).first != 0) ReadImports(r, image, directory(kImportDirectory).first);
    // Resources are read only when the directory has both an address and a size.
    if (const auto [rva, size] = directory(kResourceDirectory); rva != 0 && size != 0) {
      if (const auto [at, length] = FindResource(r, image, rva, kVersionResource); length != 0)
        ReadVersionNode(r, image, at, at + length, 0);
      if (const auto [at, length] = FindResource(r, image, rva, kMessageTableResource); length != 0)
        ReadMessages(r, image, at, length);
    }
  } catch (const std::exception& e) {
    // Fields read before the failure keep their values.
    image.error = e.what();
  }
  return image;
}

}  // namespace kxpe
