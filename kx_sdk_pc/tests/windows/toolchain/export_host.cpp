// A GUI executable that exports one function. Another process maps it with
// LoadLibraryW and calls the export; the executable's own start-up never runs
// there, so the export touches nothing that start-up would prepare.
#include <windows.h>

extern "C" __declspec(dllexport) int kx_export_host_mix(int a, int b) {
  return a * 31 + b;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return kx_export_host_mix(1, 2) == 33 ? 0 : 1;
}
