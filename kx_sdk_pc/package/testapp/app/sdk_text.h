// Texts that come from the SDK library: UTF-16 units in fixed-size record
// fields, which the library may leave without a terminator.
#pragma once

#include <cstddef>
#include <cwchar>

#include "bridge/kx_api.h"

namespace kxapp {

// Forces a terminator into the last unit of a text field.
template <size_t N>
void TerminateText(kx_api_wchar (&text)[N]) {
  text[N - 1] = 0;
}

// A record text as a wide C string for "%ls" (wchar_t is 32 bits off
// Windows, so the units are copied one by one).
struct WideText {
  wchar_t Text[KX_API_TEXT_UNITS + 1];
};
template <size_t N>
WideText Wide(const kx_api_wchar (&text)[N]) {
  static_assert(N <= KX_API_TEXT_UNITS);
  WideText wide;
  size_t i = 0;
  for (; i < N && text[i] != 0; ++i) wide.Text[i] = static_cast<wchar_t>(text[i]);
  wide.Text[i] = 0;
  return wide;
}

// Equal texts, ignoring the case of Latin letters.
bool SameTextIgnoringCase(const kx_api_wchar* a, const kx_api_wchar* b, size_t units);

}  // namespace kxapp
