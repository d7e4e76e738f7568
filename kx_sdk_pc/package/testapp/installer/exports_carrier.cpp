// The program's executable while the application is not part of the build:
// it only carries the exported installer functions, which other processes
// map and call. Run on its own, it does nothing.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return 0;
}
