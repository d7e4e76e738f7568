// What kxctl knows of the driver: its control codes and the platform's
// status names. Every value comes back through a code; nothing of the
// driver's own state is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kxsim/user_mode.h"

namespace kxctl {

// The platform's name of a status ("STATUS_SUCCESS"), or its number when
// the name is not known.
std::string StatusName(NTSTATUS status);
// "0xC0000010".
std::string StatusHex(NTSTATUS status);
// A failed request told in words: "<what> failed: STATUS_... (0x...)".
std::string FailureText(const std::string& what, NTSTATUS status);

std::string HexBytes(std::span<const uint8_t> bytes);
// Pairs of hex digits, optionally separated by spaces or colons; false for
// anything else.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* bytes);
// A number in decimal or with 0x; false for anything else.
bool ParseNumber(const std::string& text, uint64_t* value);

// A synchronous control request with an output buffer of `outputLength`.
kxsim::user::IoResult Call(HANDLE handle, ULONG code, std::span<const uint8_t> input = {}, size_t outputLength = 0);
// A 32-bit word the code reports.
NTSTATUS CallWord(HANDLE handle, ULONG code, std::span<const uint8_t> input, uint32_t* value);

uint32_t Word(std::span<const uint8_t> bytes, size_t offset);
std::vector<uint8_t> WordBytes(uint32_t value);

}  // namespace kxctl
