// Entry point of kx_sdk_api_lib_testapp_x64.exe. The test application's
// window is not built yet: started on its own, the program ends at once. Its
// exported interfaces are what other processes use, by loading it as a module.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return 0; }
