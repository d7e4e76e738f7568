/*
 * Loads a sibling executable into this test process as if it were a library, looks up its exported
 * kx_export_host_mix function, checks two of its results and then unloads it.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring SiblingPath(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  // Keeps the path up to and including its last backslash, so the name resolves in this
  // executable's directory. With no backslash, npos + 1 wraps to 0 and only the name is left.
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

TEST(ModuleLoad, ExecutableExportsAreCallableFromAnotherProcess) {
  HMODULE host = LoadLibraryW(SiblingPath(L"kx_export_host.exe").c_str());
  ASSERT_NE(host, nullptr) << "LoadLibraryW error " << GetLastError();
  using MixFn = int (*)(int, int);
  // Through void (*)() so that the compiler accepts the change of signature.
  auto mix = reinterpret_cast<MixFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(host, "kx_export_host_mix")));
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix(2, 5), 67);
  EXPECT_EQ(mix(-1, 0), -31);
  EXPECT_TRUE(FreeLibrary(host));
}

}  // namespace
