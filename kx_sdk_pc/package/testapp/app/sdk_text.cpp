#include "app/sdk_text.h"

namespace kxapp {
namespace {

// Upper case of the Latin letters of the first 256 code points.
uint32_t FoldCase(uint32_t unit) {
  if (unit >= 'a' && unit <= 'z') return unit - 0x20;
  if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return unit - 0x20;
  return unit;
}

}  // namespace

bool SameTextIgnoringCase(const kx_api_wchar* a, const kx_api_wchar* b, size_t units) {
  for (size_t i = 0; i < units; ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

}  // namespace kxapp
