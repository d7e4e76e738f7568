// The look-ups that the program's binding makes before anything of its own is
// bound: modules in the loader's list, direct exports, and exports that are
// forwarders (to a loaded module, to one not loaded yet, to an API-set name),
// resolved as the loader resolves them.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/module_exports.h"
#include "testing/sdk_test_support.h"

namespace {

TEST(ModuleExports, LoadedModulesAreFoundByTheirBaseName) {
  EXPECT_EQ(FindLoadedModule("KERNEL32.DLL"), reinterpret_cast<BYTE*>(GetModuleHandleW(L"kernel32.dll")));
  EXPECT_EQ(FindLoadedModule("ntdll.dll"), reinterpret_cast<BYTE*>(GetModuleHandleW(L"ntdll.dll")));
  EXPECT_EQ(FindLoadedModule("kernel32"), nullptr) << "the whole base name";
  EXPECT_EQ(FindLoadedModule("kx_no_such_module.dll"), nullptr);
}

TEST(ModuleExports, ForwardersAreResolvedAsTheLoaderResolvesThem) {
  ASSERT_EQ(GetModuleHandleW(L"winmm.dll"), nullptr) << "this test needs winmm not loaded yet";
  HMODULE library = LoadLibraryW(kxtest::BesideProgram(L"kx_forwarding_library.dll").c_str());
  ASSERT_NE(library, nullptr);
  const auto* image = reinterpret_cast<const BYTE*>(library);
  const ExportResolver resolver = FindExportResolver();
  ASSERT_NE(resolver, nullptr);

  // Its own export: found directly, and by the resolver.
  void* direct = reinterpret_cast<void*>(GetProcAddress(library, "Direct"));
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(FindDirectExport(image, "Direct"), direct);
  EXPECT_EQ(ResolveExport(resolver, library, "Direct"), direct);

  // Forwarders: never taken for code of the library itself; resolved to where
  // they lead, loading the target when it is not loaded yet.
  struct Case {
    const char* Name;
    const wchar_t* TargetModule;
    const char* TargetName;
  };
  const Case cases[] = {
      {"ToLoaded", L"kernelbase.dll", "GetTickCount"},
      {"ToNotYetLoaded", L"winmm.dll", "timeGetTime"},
      {"ToApiSet", nullptr, nullptr},  // wherever the API set leads: as GetProcAddress finds it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindDirectExport(image, c.Name), nullptr) << c.Name;
    void* resolved = ResolveExport(resolver, library, c.Name);
    ASSERT_NE(resolved, nullptr) << c.Name;
    EXPECT_EQ(resolved, reinterpret_cast<void*>(GetProcAddress(library, c.Name))) << c.Name;
    if (c.TargetModule != nullptr) {
      HMODULE target = GetModuleHandleW(c.TargetModule);
      ASSERT_NE(target, nullptr) << c.Name << ": loaded by the resolution";
      EXPECT_EQ(resolved, reinterpret_cast<void*>(GetProcAddress(target, c.TargetName))) << c.Name;
    }
  }
  EXPECT_EQ(ResolveExport(resolver, library, "ToApiSet"), ResolveExport(resolver, library, "ToLoaded"))
      << "the API set leads to the same routine";

  EXPECT_EQ(FindDirectExport(image, "Missing"), nullptr);
  EXPECT_EQ(ResolveExport(resolver, library, "Missing"), nullptr);
  EXPECT_TRUE(FreeLibrary(library));
}

}  // namespace
