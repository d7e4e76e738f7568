// A build of the program's bridge for tests that load it as a module: the
// same exported kx_api_ functions, plus one routine that puts a given copy of
// the SDK library into the active slot (the program itself finds its library
// on its own).
#include <windows.h>

#include <cstdint>

#include "bridge/bridge_state.h"
#include "bridge/bridge_worker.h"

extern "C" __declspec(dllexport) int32_t kx_bridge_test_adopt_library(const wchar_t* path) {
  HMODULE module = LoadLibraryW(path);
  if (module == nullptr) return -9;
  // The worker's own first load attempt holds the slot for a moment: adopt
  // after it, so that it cannot turn the client's calls away. Nothing signals
  // the end of the worker's start: look every millisecond, for at most 30 s.
  for (int ms = 0; ms < 30000 && kx::LastDecidedWindow().status == 0; ++ms) Sleep(1);
  kx::EnterSlotExclusive();
  const bool introduced = kx::AdoptActiveLibrary(module);
  kx::LeaveSlotExclusive();
  return introduced ? 0 : -1;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
