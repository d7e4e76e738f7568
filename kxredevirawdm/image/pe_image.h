// A reader of PE images (the Windows executable format), enough to check a
// driver image: headers, sections, imports, the image checksum, and the
// version and message-table resources. Plain C++, no Windows headers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kxpe {

struct Section {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
};

struct Import {
  std::string module;
  std::vector<std::string> functions;  // "#n" for an import by ordinal
};

struct FixedVersion {
  uint32_t fileVersionMS = 0, fileVersionLS = 0;
  uint32_t fileOS = 0, fileType = 0, fileSubtype = 0;
};

struct Image {
  std::string error;  // empty when the image could be read
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;  // 0x20B: PE32+
  uint32_t entryPoint = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  uint32_t checksum = 0;          // as stored
  uint32_t computedChecksum = 0;  // as the image's bytes give it
  uint32_t tlsDirectorySize = 0;
  uint32_t relocationDirectorySize = 0;
  std::vector<Section> sections;
  std::vector<Import> imports;
  FixedVersion fixedVersion;
  std::map<std::u16string, std::u16string> versionStrings;  // StringFileInfo values
  std::map<uint32_t, std::u16string> messages;              // message table: id -> text
};

Image ReadImage(const std::vector<uint8_t>& bytes);
// The image checksum the platform's tools compute: the 16-bit one's
// complement sum of the file, its checksum field taken as 0, plus the length.
uint32_t ComputeChecksum(const std::vector<uint8_t>& bytes, size_t checksumOffset);

}  // namespace kxpe
