// Firmware files in the simulated file system, named by update requests and
// opened the way the driver opens them for a requester.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "firmware/firmware_file.h"
#include "kxsim/system.h"

namespace kxtest {

// Where the tests keep the firmware file, as user mode names it and as the
// object manager sees it.
inline constexpr const char* kFirmwarePath = "\\??\\C:\\firmware\\wheel.fw";
inline constexpr const char16_t* kFirmwarePathUnits = u"\\??\\C:\\firmware\\wheel.fw";
// The account of the user-mode program that asks for updates.
inline constexpr const char* kRequester = "operator";

// `size` bytes that differ from seed to seed.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// An update request naming `path`, its file opened in the requester's context
// as the request's in-caller-context step does; closed when it goes.
struct RequestedFile {
  QB70_UPDATE_REQUEST request{};
  QB70_FIRMWARE_FILE file{};

  explicit RequestedFile(std::u16string_view path = kFirmwarePathUnits, const char* account = kRequester) {
    for (size_t i = 0; i < path.size() && i < 255; ++i) request.Path[i] = path[i];
    kxsim::RequesterScope requester(account);
    OpenFirmwareFileForRequester(&request, &file);
  }
  ~RequestedFile() { CloseFirmwareFile(&file); }
  RequestedFile(const RequestedFile&) = delete;
  RequestedFile& operator=(const RequestedFile&) = delete;
};

// The outcome of reading and recognising a file as the update does.
struct ParsedFile {
  NTSTATUS status = 0;
  ULONG result = 0;
  BOOLEAN recognised = FALSE;
  QB70_FIRMWARE_HEADER header{};
  std::vector<uint8_t> bytes;  // the file as it stands after parsing
  bool read = false;           // ReadBulkFile delivered a buffer
};

inline ParsedFile ReadAndParse(WDFDEVICE device, const QB70_FIRMWARE_FILE& file, ULONG initialResult) {
  ParsedFile p;
  p.result = initialResult;
  UCHAR* buffer = nullptr;
  ULONG size = 0;
  p.status = ReadBulkFile(device, &file, &buffer, &size, &p.result);
  if (!NT_SUCCESS(p.status) || buffer == nullptr) return p;
  p.read = true;
  p.status = ParseBulkFile(device, buffer, size, &p.header, &p.recognised, &p.result);
  p.bytes.assign(buffer, buffer + size);
  ExFreePool(buffer);
  return p;
}

}  // namespace kxtest
