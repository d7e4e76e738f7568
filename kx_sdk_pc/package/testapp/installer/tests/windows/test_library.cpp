// A library of the SDK library's file name, for the tests that look for the
// processes holding it. It only has to load.
#include <windows.h>

extern "C" __declspec(dllexport) int talk(void*) {
  return -13;  // "NOT IMPLEMENTED"
}
