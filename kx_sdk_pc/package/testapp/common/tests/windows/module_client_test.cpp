// A client as the SDK's users write one: it loads the program's executable as
// a module, looks the kx_api_ functions up by name and drives a session. The
// executable's own start-up code never runs in this process, and its imports
// are not bound when it comes back from LoadLibraryW.
//
// Built twice, so that the program's own binding meets both states a loader
// leaves it in. Built at the usual base, this client sits where the program
// was linked for: the program lands elsewhere, and Wine leaves its base
// relocations undone. Built at another base (KX_CLIENT_AT_OTHER_BASE), the
// client leaves the program its own base: nothing to relocate, as after a
// loader that relocated it, which is the usual case on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bridge/kx_api.h"
#include "bridge/talk_blocks.h"
#include "sdklib/sim_library.h"
#include "testing/sdk_test_support.h"

namespace {

using kxtest::Export;

// The client interface of a loaded module, looked up by name.
struct KxApi {
  explicit KxApi(HMODULE m) : Module(m) {}
  bool Complete() const { return Missing == 0; }

  HMODULE Module;
  int Missing = 0;  // functions the module does not export
  template <typename Fn>
  Fn Find(const char* name) {
    const Fn f = Export<Fn>(Module, name);
    if (f == nullptr) ++Missing;
    return f;
  }
  // Looked up in declaration order, after `module` and `missing`.
  kx_api_init_fn Init = Find<kx_api_init_fn>("kx_api_init");
  kx_api_exit_fn Exit = Find<kx_api_exit_fn>("kx_api_exit");
  kx_api_update_fn Update = Find<kx_api_update_fn>("kx_api_update");
  kx_api_get_device_count_fn GetDeviceCount = Find<kx_api_get_device_count_fn>("kx_api_get_device_count");
  kx_api_get_device_info_fn GetDeviceInfo = Find<kx_api_get_device_info_fn>("kx_api_get_device_info");
  kx_api_open_device_fn OpenDevice = Find<kx_api_open_device_fn>("kx_api_open_device");
  kx_api_close_device_fn CloseDevice = Find<kx_api_close_device_fn>("kx_api_close_device");
  kx_api_get_device_status_fn GetDeviceStatus = Find<kx_api_get_device_status_fn>("kx_api_get_device_status");
  kx_api_get_properties_fn GetProperties = Find<kx_api_get_properties_fn>("kx_api_get_properties");
  kx_api_set_properties_fn SetProperties = Find<kx_api_set_properties_fn>("kx_api_set_properties");
  kx_api_get_input_state_fn GetInputState = Find<kx_api_get_input_state_fn>("kx_api_get_input_state");
  kx_api_read_input_states_fn ReadInputStates = Find<kx_api_read_input_states_fn>("kx_api_read_input_states");
  kx_api_force_config_effect_fn ForceConfigEffect =
      Find<kx_api_force_config_effect_fn>("kx_api_force_config_effect");
  kx_api_force_set_effect_state_fn ForceSetEffectState =
      Find<kx_api_force_set_effect_state_fn>("kx_api_force_set_effect_state");
};

HMODULE LoadProgram(const wchar_t* name) {
  HMODULE program = LoadLibraryW(kxtest::BuildOutput(name).c_str());
  EXPECT_NE(program, nullptr) << "LoadLibraryW error " << GetLastError();
  EXPECT_NE(program, GetModuleHandleW(nullptr));
  return program;
}

// How the loader left a mapped image, read from the image and from its file.
struct ImageState {
  bool AtLinkBase;          // mapped at the base it was linked for
  bool RelocationsApplied;  // its 64-bit absolute addresses point into the mapping
  bool ImportsBound;        // its first import slot holds an address, not a name
};

const IMAGE_NT_HEADERS64* Headers(const uint8_t* base) {
  return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
}

// The file offset of an RVA, through the file's section table.
size_t FileOffset(const std::vector<uint8_t>& file, uint32_t rva) {
  const IMAGE_NT_HEADERS64* nt = Headers(file.data());
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->SizeOfRawData) {
      return rva - section->VirtualAddress + section->PointerToRawData;
    }
  }
  return 0;
}

ImageState Inspect(HMODULE module) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(module, path, MAX_PATH);
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto* image = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_NT_HEADERS64* nt = Headers(file.data());
  ImageState state{};
  state.AtLinkBase = reinterpret_cast<uintptr_t>(module) == nt->OptionalHeader.ImageBase;

  // The first 64-bit field of the relocation table: as in the file (not
  // applied), or moved by the distance to the link base (applied).
  const IMAGE_DATA_DIRECTORY& relocations = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC];
  const auto* block = reinterpret_cast<const IMAGE_BASE_RELOCATION*>(file.data() + FileOffset(file, relocations.VirtualAddress));
  const auto* entries = reinterpret_cast<const WORD*>(block + 1);
  while ((entries[0] >> 12) != IMAGE_REL_BASED_DIR64) ++entries;
  const uint32_t fieldRva = block->VirtualAddress + (entries[0] & 0x0FFF);
  uint64_t inFile, inImage;
  std::memcpy(&inFile, file.data() + FileOffset(file, fieldRva), sizeof inFile);
  std::memcpy(&inImage, image + fieldRva, sizeof inImage);
  state.RelocationsApplied = inImage == inFile + (reinterpret_cast<uintptr_t>(module) - nt->OptionalHeader.ImageBase);

  const IMAGE_DATA_DIRECTORY& imports = Headers(image)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const auto* descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + imports.VirtualAddress);
  const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(image + descriptor->OriginalFirstThunk);
  const auto* slots = reinterpret_cast<const IMAGE_THUNK_DATA64*>(image + descriptor->FirstThunk);
  state.ImportsBound = slots[0].u1.AddressOfData != names[0].u1.AddressOfData;
  return state;
}

#if defined(KX_CLIENT_AT_OTHER_BASE)
constexpr bool kProgramAtItsBase = true;
#else
constexpr bool kProgramAtItsBase = false;
#endif

// A library of the name of one the program imports, planted beside the
// client's executable, is not taken: the binding loads system libraries from
// the system folder only.
// (First in this program: a binding keeps the libraries it loaded.)
TEST(ModuleClient, ImportsComeFromTheSystemFolderNotFromBesideTheClient) {
  ASSERT_EQ(GetModuleHandleW(L"version.dll"), nullptr) << "this test needs version.dll not loaded yet";
  const std::wstring planted = kxtest::BesideProgram(L"version.dll");
  ASSERT_TRUE(CopyFileW(kxtest::BesideProgram(L"planted\\version.dll").c_str(), planted.c_str(), FALSE));
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  const auto count = Export<kx_api_get_device_count_fn>(program, "kx_api_get_device_count");
  ASSERT_NE(count, nullptr);
  int32_t devices = 5;
  EXPECT_EQ(count(&devices), KX_API_NOT_INITIALIZED) << "bound, with the system's library";
  HMODULE version = GetModuleHandleW(L"version.dll");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(GetProcAddress(version, "PlantedLibrary"), nullptr) << "the planted library was loaded";
  EXPECT_NE(GetProcAddress(version, "GetFileVersionInfoSizeW"), nullptr);
  EXPECT_TRUE(FreeLibrary(program));
  DeleteFileW(planted.c_str());
}

// Each build of this client meets the state it was built for; the program's
// first call binds it either way.
TEST(ModuleClient, TheProgramComesUnboundAndItsFirstCallBindsIt) {
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  const ImageState loaded = Inspect(program);
  EXPECT_EQ(loaded.AtLinkBase, kProgramAtItsBase);
  EXPECT_EQ(loaded.RelocationsApplied, kProgramAtItsBase) << "Wine relocates no executable mapped off its base";
  EXPECT_FALSE(loaded.ImportsBound);

  const auto count = Export<kx_api_get_device_count_fn>(program, "kx_api_get_device_count");
  ASSERT_NE(count, nullptr);
  int32_t devices = 5;
  EXPECT_EQ(count(&devices), KX_API_NOT_INITIALIZED);
  const ImageState bound = Inspect(program);
  EXPECT_TRUE(bound.RelocationsApplied);
  EXPECT_TRUE(bound.ImportsBound);
  EXPECT_TRUE(FreeLibrary(program));
}

// The program's own bridge, mapped by this client, finds the library beside
// the client's executable and swaps it when an installer in another process
// asks for it.
class ProgramBridge : public ::testing::Test {
 protected:
  void TearDown() override { kxtest::RemoveLibraryFile(Folder()); }
  static std::wstring Folder() {
    const std::wstring self = kxtest::BesideProgram(L"");
    return self.substr(0, self.size() - 1);
  }
};

TEST_F(ProgramBridge, FindsAndSwapsTheLibrary) {
  ASSERT_FALSE(kxtest::WriteLibraryFile(Folder(), "1.3.0.0", "").empty());
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  const KxApi api(program);
  ASSERT_TRUE(api.Complete());
  // The load number of the library that serves the program's call now; 0
  // when none does.
  auto servingLoad = [&] {
    uint32_t changes = 0;
    api.Update(0, &changes);
    const uint64_t mark = kxtest::JournalMark();
    int32_t devices = 0;
    if (api.GetDeviceCount(&devices) != KX_API_OK) return 0u;
    for (const kxsim::JournalEntry& e : kxtest::JournalSince(mark)) {
      if (e.opcode == kx::kOpGetDeviceCount && e.thread_id == GetCurrentThreadId()) return e.load_number;
    }
    return 0u;
  };

  ASSERT_EQ(api.Init(0x100, nullptr), KX_API_OK);
  ASSERT_TRUE(kxtest::WaitUntil([&] { return servingLoad() != 0; })) << "found beside this client";
  const uint32_t firstLoad = servingLoad();
  kxtest::InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(4, 600), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(kxtest::WaitUntil([&] { return servingLoad() > firstLoad; })) << "reloaded";
  EXPECT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
  EXPECT_EQ(api.Exit(), KX_API_OK);
  EXPECT_TRUE(FreeLibrary(program));
}

#if defined(KX_CLIENT_AT_OTHER_BASE)
// A loader that relocated the program might also run its thread-local-storage
// callbacks (none documents that it does not). The run-time's callbacks call
// imported routines at process attach: the program's own first callback binds
// the module before them. Run as a loader would, before any export is called.
TEST(ModuleClient, CallbacksALoaderMightRunFindTheProgramBound) {
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  ASSERT_FALSE(Inspect(program).ImportsBound) << "mapped afresh";
  const auto* image = reinterpret_cast<const uint8_t*>(program);
  const IMAGE_DATA_DIRECTORY& tls = Headers(image)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
  ASSERT_NE(tls.VirtualAddress, 0u);
  const auto* directory = reinterpret_cast<const IMAGE_TLS_DIRECTORY64*>(image + tls.VirtualAddress);
  const auto* callbacks = reinterpret_cast<const PIMAGE_TLS_CALLBACK*>(static_cast<uintptr_t>(directory->AddressOfCallBacks));
  for (const DWORD reason : {DWORD{DLL_PROCESS_ATTACH}, DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}}) {
    for (const PIMAGE_TLS_CALLBACK* callback = callbacks; *callback != nullptr; ++callback) {
      (*callback)(program, reason, nullptr);
    }
  }
  EXPECT_TRUE(Inspect(program).ImportsBound);
  const auto count = Export<kx_api_get_device_count_fn>(program, "kx_api_get_device_count");
  ASSERT_NE(count, nullptr);
  int32_t devices = 5;
  EXPECT_EQ(count(&devices), KX_API_NOT_INITIALIZED);
  EXPECT_TRUE(FreeLibrary(program));
}
#endif

TEST(ModuleClient, TheProgramExportsTheInterface) {
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  const KxApi api(program);
  ASSERT_TRUE(api.Complete());
  int32_t count = 5;
  EXPECT_EQ(api.GetDeviceCount(&count), KX_API_NOT_INITIALIZED);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(api.Init(0x100, nullptr), KX_API_OK);
  uint32_t changes = 5;
  EXPECT_EQ(api.Update(0, &changes), KX_API_WAITING_SDK_CONNECTION);
  EXPECT_EQ(api.GetDeviceCount(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS) << "no library in its slot";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(api.Exit(), KX_API_OK);
  EXPECT_TRUE(FreeLibrary(program));
}

TEST(ModuleClient, SessionThroughTheLoadedModule) {
  kxtest::LibraryCopy copy("module-client", "manual_clock=1\n");
  ASSERT_TRUE(copy.Ok());
  HMODULE host = LoadProgram(L"kx_bridge_test_host.exe");
  ASSERT_NE(host, nullptr);
  const KxApi api(host);
  ASSERT_TRUE(api.Complete());
  auto adopt = Export<int32_t (*)(const wchar_t*)>(host, "kx_bridge_test_adopt_library");
  ASSERT_NE(adopt, nullptr);

  ASSERT_EQ(api.Init(0x100, nullptr), KX_API_OK);
  ASSERT_EQ(adopt(copy.Path().c_str()), 0);
  HMODULE library = GetModuleHandleW(copy.Path().c_str());
  ASSERT_NE(library, nullptr);
  const uint64_t mark = kxtest::JournalMark();

  uint32_t changes = 9;
  EXPECT_EQ(api.Update(0, &changes), KX_API_OK);
  EXPECT_EQ(changes, 0u);
  int32_t count = 0;
  ASSERT_EQ(api.GetDeviceCount(&count), KX_API_OK);
  ASSERT_EQ(count, 3);
  kx_api_device_info info{};
  info.size = sizeof info;
  ASSERT_EQ(api.GetDeviceInfo(0, &info), KX_API_OK);
  EXPECT_EQ(std::wstring(info.name), L"Korvex GT Pro Wheel Base");
  EXPECT_EQ(std::wstring(info.serial), L"KX0410-000001");

  kxtest::LibraryControl(library, kxsim::kControlSetTime, 60000);
  uint32_t handle = 0;
  ASSERT_EQ(api.OpenDevice(0, &handle), KX_API_OK);
  EXPECT_EQ(api.GetDeviceStatus(handle), KX_API_OK);

  kx_api_property_value value{};
  value.size = sizeof value;
  ASSERT_EQ(api.GetProperties(handle, KX_API_PROPERTY_COUNT, &value), KX_API_OK);
  const int32_t properties = value.i32;
  EXPECT_EQ(properties, 7);
  for (int32_t i = 0; i < properties; ++i) {
    ASSERT_EQ(api.GetProperties(handle, KX_API_PROPERTY_BY_INDEX + i, &value), KX_API_OK);
    kx_api_property_info description{};
    description.size = sizeof description;
    ASSERT_EQ(api.GetProperties(handle, static_cast<uint32_t>(value.i32), &description), KX_API_OK);
    EXPECT_NE(description.name[0], 0) << "property " << i;
  }
  value.kind = KX_API_VALUE_I32;
  value.i32 = 1200;
  EXPECT_EQ(api.SetProperties(handle, 0x0101, &value), KX_API_VALUE_OUT_OF_RANGE);
  value.i32 = 720;
  EXPECT_EQ(api.SetProperties(handle, 0x0101, &value), KX_API_OK);

  kx_api_input_state state{};
  ASSERT_EQ(api.GetInputState(handle, &state, sizeof state), KX_API_OK);
  EXPECT_EQ(state.timestamp, 60000u);
  kxtest::LibraryControl(library, kxsim::kControlSetTime, 60000 + 4 * 20);
  std::vector<kx_api_input_state> history(32);
  uint32_t items = 32;
  ASSERT_EQ(api.ReadInputStates(handle, history.data(), sizeof history[0], &items), KX_API_OK);
  ASSERT_EQ(items, 20u) << "one sample every 4 ms since the device was opened";
  EXPECT_EQ(history[19].timestamp, 60080u);

  kx_api_effect_condition spring{};
  spring.header.size = sizeof spring;
  spring.header.duration = -1;
  spring.x.coefficient1 = spring.x.coefficient2 = 0.5f;
  spring.y = spring.x;
  EXPECT_EQ(api.ForceConfigEffect(handle, 2, &spring), KX_API_OK);
  const kx_api_effect_state start{sizeof(kx_api_effect_state), KX_API_EFFECT_START, 0};
  const kx_api_effect_state stop{sizeof(kx_api_effect_state), KX_API_EFFECT_STOP, 0};
  EXPECT_EQ(api.ForceSetEffectState(handle, 2, &start), KX_API_OK);
  EXPECT_EQ(api.ForceSetEffectState(handle, 2, &stop), KX_API_OK);

  EXPECT_EQ(api.CloseDevice(handle), KX_API_OK);
  EXPECT_EQ(api.GetDeviceStatus(handle), KX_API_INVALID_HANDLE);
  EXPECT_EQ(api.Exit(), KX_API_OK);

  // The requests came from this program's code, through the loaded module.
  const std::vector<kxsim::JournalEntry> seen = kxtest::JournalSince(mark);
  ASSERT_FALSE(seen.empty());
  for (const kxsim::JournalEntry& e : seen) {
    EXPECT_EQ(e.fault, 0u);
    if (e.opcode >= 5) {
      EXPECT_TRUE(kxtest::InModule(GetModuleHandleW(nullptr), e.return_address)) << "opcode " << e.opcode;
    }
  }
  EXPECT_EQ(seen.back().opcode, 4u) << "exit released the library";
  EXPECT_TRUE(FreeLibrary(host));
}

// The first calls come from several threads at once: one binds the program,
// the others wait for it.
TEST(ModuleClient, FirstCallsFromManyThreads) {
  HMODULE program = LoadProgram(L"kx_sdk_api_lib_testapp_x64.exe");
  ASSERT_NE(program, nullptr);
  const KxApi api(program);
  ASSERT_TRUE(api.Complete());
  std::atomic<int> waiting{4};
  std::atomic<int> notInitialised{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      int32_t count = 1;
      if (api.GetDeviceCount(&count) == KX_API_NOT_INITIALIZED) notInitialised.fetch_add(1);
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(notInitialised.load(), 4);
  ASSERT_EQ(api.Init(0x100, nullptr), KX_API_OK);
  EXPECT_EQ(api.Exit(), KX_API_OK);
  EXPECT_TRUE(FreeLibrary(program));
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (kxtest::RunHelperIfAsked({kxtest::kInstallerRole}, &exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
