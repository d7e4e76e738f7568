// A build of the program's bridge for tests that load it as a module: the
// same exported kx_api_ functions, plus one routine that puts a given copy of
// the SDK library into the active slot (the program itself finds its library
// on its own).
#include <windows.h>

#include <cstdint>

#include "testing/bridge_seam.h"

extern "C" __declspec(dllexport) int32_t kx_bridge_test_adopt_library(const wchar_t* path) {
  HMODULE module = LoadLibraryW(path);
  if (module == nullptr) return -9;
  return kxtest::AdoptLibrary(module) ? 0 : -1;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
