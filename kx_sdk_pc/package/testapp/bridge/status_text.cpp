/*
 * Maps an SDK status to fixed display text: 0 to 2 through the switch, -1 to -16 through a table,
 * and any other code to null.
 */
#include "bridge/status_text.h"

namespace kx {

const char* StatusText(int32_t status) {
  // Row i holds the text for status -(i + 1). Each text, the longest being 37 characters, fits its
  // 40-byte row with the terminator.
  static constexpr char kNegative[][40] = {
      "FAIL",                                   // -1
      "INVALID ARG",                            // -2
      "OUT OF MEMORY",                          // -3
      "ALREADY INITIALIZED",                    // -4
      "NOT INITIALIZED",                        // -5
      "INIT. IN PROGRESS",                      // -6
      "EXIT IN PROGRESS",                       // -7
      "DRIVER UPDATE IN PROGRESS",              // -8
      "DRIVER NOT INSTALLED / .DLL NOT FOUND",  // -9
      "INVALID HANDLE",                         // -10
      "VALUE OUT OF RANGE",                     // -11
      "MUTEX TIMEOUT",                          // -12
      "NOT IMPLEMENTED",                        // -13
      "API DLL WRONG BITNESS",                  // -14
      "ERROR TALK COM",                         // -15
      "ERROR TALK PTR",                         // -16
  };
  switch (status) {
    case 0: return "OK";
    case 1: return "WAITING TO INIT";
    case 2: return "WAITING SDK CONNECTION";
    default: break;
  }
  // The range check keeps the index inside the 16 rows: -1 gives row 0 and -16 gives row 15.
  if (status < 0 && status >= -16) return kNegative[-status - 1];
  return nullptr;
}

}  // namespace kx
