/*
 * Maps an installer result code to a static UTF-16 text by indexing a table laid out in code
 * order.
 */
#include "installer/installer_texts.h"

#include "installer/kx_sdk_installer.h"

const char16_t* InstallerResultText(std::uint32_t code) {
  static constexpr const char16_t* kTexts[] = {
      u"OK",
      u"Fail",
      u"Invalid Arguments",
      u"Driver Not Found",
      u"Install in progress...",
      u"Install Time-Out",
      u"Install finish or done.",
      u"Install plan in future...",
      u"CRC fail.",
      u"Invalid date-time value.",
      u"At least one process is currently using the library.",
  };
  // Fails the build if a code is added without its text.
  static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == KX_SDK_INSTALLER_LIBRARY_IN_USE + 1);
  // Out-of-range codes fall back to the FAIL entry instead of reading past the table.
  return code <= KX_SDK_INSTALLER_LIBRARY_IN_USE ? kTexts[code] : kTexts[KX_SDK_INSTALLER_FAIL];
}
