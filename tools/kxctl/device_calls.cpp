/*
 * Turns statuses and bytes into text and back, and wraps the simulated user-mode Control call.
 * StatusName looks a status up in a table built by stringizing each constant and falls back to
 * StatusHex. Call passes a request straight through. CallWord and Word read a 32-bit answer out of
 * the output bytes, and WordBytes builds a 32-bit input.
 */
#include "device_calls.h"

#include <cstdio>
#include <cstring>

namespace kxctl {

namespace {

struct NamedStatus {
  NTSTATUS status;
  const char* name;
};

// NAMED pairs a status with its own spelling, so a shown name always matches its constant.
#define NAMED(s) NamedStatus{s, #s}
const NamedStatus kNames[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_BUFFER_OVERFLOW),
    NAMED(STATUS_DEVICE_BUSY),
    NAMED(STATUS_NO_MORE_ENTRIES),
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_OBJECT_NAME_INVALID),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
    NAMED(STATUS_DATA_ERROR),
    NAMED(STATUS_DEVICE_DATA_ERROR),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    NAMED(STATUS_IO_DEVICE_ERROR),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_DEVICE_NOT_CONNECTED),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_DEVICE_REMOVED),
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_INVALID_BUFFER_SIZE),
    NAMED(STATUS_INVALID_USER_BUFFER),
    NAMED(STATUS_WDF_BUSY),
};
#undef NAMED

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string StatusHex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string StatusName(NTSTATUS status) {
  // A linear search returning the first match; a status missing from the table prints as hex.
  for (const NamedStatus& n : kNames)
    if (n.status == status) return n.name;
  return StatusHex(status);
}

std::string FailureText(const std::string& what, NTSTATUS status) {
  return what + " failed: " + StatusName(status) + " (" + StatusHex(status) + ")";
}

// Lowercase with no separators: {0x0A, 0xFF} becomes "0aff".
std::string HexBytes(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    // A space or colon is allowed only between whole bytes: "0a:ff" and "0a ff" parse, but "0 a"
    // fails.
    if (c == ' ' || c == ':') {
      if (high >= 0) return false;
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // An odd number of digits leaves a half byte pending and fails; empty text succeeds with no
  // bytes.
  return high < 0;
}

bool ParseNumber(const std::string& text, uint64_t* value) {
  // Signs are refused up front because strtoull would otherwise accept "-1" and wrap it.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* rest = nullptr;
  errno = 0;
  // Base 0 reads "0x" as hex and a leading 0 as octal, so "010" gives 8; overflow (ERANGE) and
  // trailing text such as "12x" fail.
  const unsigned long long parsed = std::strtoull(text.c_str(), &rest, 0);
  if (errno != 0 || *rest != 0) return false;
  *value = parsed;
  return true;
}

kxsim::user::IoResult Call(HANDLE handle, ULONG code, std::span<const uint8_t> input, size_t outputLength) {
  return kxsim::user::Control(handle, code, input, outputLength);
}

NTSTATUS CallWord(HANDLE handle, ULONG code, std::span<const uint8_t> input, uint32_t* value) {
  // The value is 0 when the request failed or when fewer than 4 bytes came back.
  const auto result = Call(handle, code, input, sizeof(uint32_t));
  *value = NT_SUCCESS(result.status) ? Word(result.output, 0) : 0;
  return result.status;
}

uint32_t Word(std::span<const uint8_t> bytes, size_t offset) {
  uint32_t value = 0;
  // The bytes are copied in host byte order; a span too short for the word gives 0.
  if (bytes.size() >= offset + 4) std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

std::vector<uint8_t> WordBytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

}  // namespace kxctl
