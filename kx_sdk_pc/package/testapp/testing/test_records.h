// Helpers for tests of records that cross the client interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "bridge/kx_api.h"

namespace kxtest {

// A client record of N bytes, filled with 0x11, followed by a guard of 0x5A
// bytes that no call may touch; optionally with its size as first u32.
template <size_t N>
struct Guarded {
  alignas(8) uint8_t Record[N];
  uint8_t Guard[64];
  Guarded() {
    std::memset(Record, 0x11, N);
    std::memset(Guard, 0x5A, sizeof Guard);
  }
  explicit Guarded(uint32_t size) : Guarded() { std::memcpy(Record, &size, 4); }
  bool GuardIntact() const {
    for (uint8_t b : Guard) {
      if (b != 0x5A) return false;
    }
    return true;
  }
};

// A zero-terminated UTF-16 text of a record, cut to 8 bits per unit.
inline std::string Narrow(const kx_api_wchar* text) {
  std::string s;
  for (; *text != 0; ++text) s.push_back(static_cast<char>(*text));
  return s;
}

}  // namespace kxtest
