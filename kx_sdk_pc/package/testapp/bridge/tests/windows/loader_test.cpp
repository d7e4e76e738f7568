// Discovery, loading and hot swap of the SDK library under Wine, with real
// library files: copies of the stand-in library of chosen versions and
// behaviours in this program's folder (the executable's folder) and in a
// registered folder (the registration written to the prefix's registry), an
// installer in a process of its own that begins and ends maintenance
// windows, and the bridge linked into this program. Every test ends with
// kx_api_exit and checks that every module the bridge loaded was unloaded.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/diag_recorder.h"
#include "bridge/kx_api.h"
#include "bridge/library_discovery.h"
#include "bridge/usage_record_store.h"
#include "sdklib/sim_journal_win.h"
#include "sdklib/sim_library.h"
#include "testing/bridge_seam.h"
#include "testing/sdk_test_support.h"

namespace {

using kxtest::InstallerProcess;
using kxtest::Journal;
using kxtest::JournalMark;
using kxtest::JournalSince;
using kxtest::VersionWord;
using kxtest::WaitUntil;
using kxtest::WorkerStarted;

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring TempFolder(const wchar_t* name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"kx-loader-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

bool Loaded(const std::wstring& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

// The usage record as the registry holds it (as the next kx_api_init reads
// it; the bridge saves it after every event).
UsageRecord Usage() {
  BridgeUsage stored{};
  BridgeUsagePrepare(stored, L"C:\\loader-test.exe");
  return stored.Record;
}

// Journal entries of the release opcode since `mark`: load number -> reason.
std::map<uint32_t, uint32_t> ReleasesSince(uint64_t mark) {
  std::map<uint32_t, uint32_t> released;
  for (const kxsim::JournalEntry& e : JournalSince(mark)) {
    if (e.opcode == kx::kOpRelease) released[e.load_number] = e.argument;
  }
  return released;
}

// The journal entry of a device-count call made now; a zeroed entry when the
// call was not served.
kxsim::JournalEntry ServingEntry() {
  const uint64_t mark = JournalMark();
  int32_t devices = 0;
  if (kx_api_get_device_count(&devices) == KX_API_OK) {
    for (const kxsim::JournalEntry& e : JournalSince(mark)) {
      if (e.opcode == kx::kOpGetDeviceCount && e.thread_id == GetCurrentThreadId()) return e;
    }
  }
  return kxsim::JournalEntry{};
}

// The version word and the load number of the library that serves a client
// call now; 0 when the call was not served.
uint32_t ServingVersion() { return ServingEntry().version_word; }
uint32_t ServingLoad() { return ServingEntry().load_number; }

// The header and first entry of the diagnostic log that the library loaded
// from `path` took last (zero when it took none).
struct TakenLog {
  kx::DiagLogHeader Header;
  kx::DiagEntry First;
};
TakenLog LastLogTakenBy(const std::wstring& path) {
  uint8_t log[sizeof(kx::DiagLogHeader) + sizeof(kx::DiagEntry)] = {};
  TakenLog taken{};
  if (kxtest::LibraryQuery(GetModuleHandleW(path.c_str()), kxsim::kQueryLastLog, 0, log, sizeof log) == sizeof log) {
    std::memcpy(&taken.Header, log, sizeof taken.Header);
    std::memcpy(&taken.First, log + sizeof taken.Header, sizeof taken.First);
  }
  return taken;
}

// The stand-in's answer for a property value: a client's setting must
// survive a swap with the library's state.
constexpr uint32_t kRotation = 0x0101;

void SetRotation(uint32_t handle, int32_t degrees) {
  kx_api_property_value value{};
  value.size = sizeof value;
  value.kind = KX_API_VALUE_I32;
  value.i32 = degrees;
  ASSERT_EQ(kx_api_set_properties(handle, kRotation, &value), KX_API_OK);
}

int32_t Rotation(uint32_t handle) {
  kx_api_property_value value{};
  value.size = sizeof value;
  return kx_api_get_properties(handle, kRotation, &value) == KX_API_OK ? value.i32 : -1;
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Folder(kxtest::BesideProgram(L"x"));
    registeredFolder_ = TempFolder(L"registered");
    Clean();
    loads_ = Journal().loads.load();
    unloads_ = Journal().unloads.load();
  }

  void TearDown() override {
    const int32_t exited = kx_api_exit();
    EXPECT_TRUE(exited == KX_API_OK || exited == KX_API_NOT_INITIALIZED) << exited;
    kx_sdk_installer_unregister_changes();  // a test's own registration, left by a failure
    EXPECT_EQ(Journal().loads.load() - loads_, Journal().unloads.load() - unloads_)
        << "every module loaded was unloaded";
    Clean();
    RemoveDirectoryW(registeredFolder_.c_str());
  }

  void Clean() {
    kxtest::DeleteRegistryValue(kxtest::WindowRecordValue());
    kxtest::UnregisterLibrary();
    kxtest::RemoveLibraryFile(folder_);
    kxtest::RemoveLibraryFile(registeredFolder_);
  }

  // A copy in this program's folder.
  std::wstring InFolder(const std::string& version, const std::string& ini = "") {
    const std::wstring path = kxtest::WriteLibraryFile(folder_, version, ini);
    EXPECT_FALSE(path.empty());
    return path;
  }
  // A copy in the registered folder, registered.
  std::wstring Registered(const std::string& version, const std::string& ini = "") {
    const std::wstring path = kxtest::WriteLibraryFile(registeredFolder_, version, ini);
    EXPECT_FALSE(path.empty());
    EXPECT_TRUE(kxtest::RegisterLibrary(path));
    return path;
  }

  static bool WaitServedBy(const std::string& version) {
    return WaitUntil([&] { return ServingVersion() == VersionWord(version); });
  }
  // Starts the bridge and waits until the copy of `version` serves.
  static bool StartServedBy(const std::string& version) {
    return kx_api_init(0x100, nullptr) == KX_API_OK && WaitServedBy(version);
  }
  static bool WaitNoLibrary() {
    return WaitUntil([] {
      int32_t count = 0;
      return kx_api_get_device_count(&count) == KX_API_DRIVER_UPDATE_IN_PROGRESS;
    });
  }
  // Until the worker has taken a window of this status, mode and duration
  // (it acts on it in the same turn: a test that checks that nothing
  // happened makes sure of the turn's end by what the next window does).
  static bool WaitTaken(uint32_t status, uint32_t mode, uint32_t duration) {
    return WaitUntil([&] { return kxtest::WorkerTookWindow(status, mode, duration); });
  }
  static uint32_t Update() {
    uint32_t changes = 0;
    return static_cast<uint32_t>(kx_api_update(0, &changes));
  }
  // Starts the bridge, waits for the copy of `version` to serve, opens the
  // wheel and sets its rotation: a client's state that every swap must keep.
  static uint32_t StartWithWheel(const std::string& version, int32_t rotation);

  std::wstring folder_, registeredFolder_;
  uint32_t loads_ = 0, unloads_ = 0;
};

uint32_t LoaderTest::StartWithWheel(const std::string& version, int32_t rotation) {
  uint32_t wheel = 0;
  EXPECT_TRUE(StartServedBy(version));
  EXPECT_EQ(kx_api_open_device(0, &wheel), KX_API_OK);
  SetRotation(wheel, rotation);
  return wheel;
}

// ---- discovery ----

TEST_F(LoaderTest, TheNewestCopyIsLoaded) {
  struct Case {
    const char* Registered;
    const char* Folder;
    bool RegisteredWins;
  };
  const Case cases[] = {
      {"1.2.0.5", "1.3.0.0", false},  // the executable folder's newer copy
      {"1.3.0.0", "1.3.0.0", true},   // equal: the registered one
      {"1.0.200.0", "1.0.300.0", false},  // every part of the version in full
      {"1.0.0.0", "255.0.0.0", false},
      {"255.0.0.0", "1.0.0.0", true},     // unsigned
      {"2.0.0.1", "2.0.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Registered) + " / " + c.Folder);
    const std::wstring registered = Registered(c.Registered);
    const std::wstring folder = InFolder(c.Folder);
    const uint16_t registeredLoads = Usage().RegisteredPathLoads;
    const uint16_t otherLoads = Usage().OtherPathLoads;
    ASSERT_TRUE(StartServedBy(c.RegisteredWins ? c.Registered : c.Folder));
    EXPECT_EQ(Update(), 0u);
    EXPECT_EQ(Loaded(registered), c.RegisteredWins);
    EXPECT_EQ(Loaded(folder), !c.RegisteredWins);
    EXPECT_EQ(Usage().RegisteredPathLoads, registeredLoads + (c.RegisteredWins ? 1 : 0));
    EXPECT_EQ(Usage().OtherPathLoads, otherLoads + (c.RegisteredWins ? 0 : 1));
    ASSERT_EQ(kx_api_exit(), KX_API_OK);
    EXPECT_FALSE(Loaded(registered) || Loaded(folder));
  }
}

TEST_F(LoaderTest, CopiesWithoutTalkAreSkippedAndThoseWithoutVersionComeLast) {
  const std::wstring copies = kxtest::BuildOutput(L"sdklib-copies\\");
  struct Case {
    const wchar_t* Registered;  // a module of the library's name, registered
    bool FolderCopy;            // a whole copy of 1.3.0.0 in the executable's folder
    uint32_t Loads;             // modules loaded up to the one that serves
    uint32_t Unloads;           // of which let go again
    bool RegisteredServes;
  };
  const Case cases[] = {
      {L"without-talk", true, 2, 1, false},      // 2.0.0.0 tried first, let go
      {L"without-version", true, 1, 0, false},   // version 0: after the folder's copy
      {L"without-version", false, 1, 0, true},   // alone, it is loaded all the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Registered, c.Registered + std::wcslen(c.Registered)) +
                 (c.FolderCopy ? " and a copy in the folder" : " alone"));
    const std::wstring registered = kxtest::WriteLibraryFile(
        registeredFolder_, "", "", copies + c.Registered + L"\\kx_api_lib_x64.dll");
    ASSERT_FALSE(registered.empty());
    ASSERT_TRUE(kxtest::RegisterLibrary(registered));
    kxtest::RemoveLibraryFile(folder_);
    if (c.FolderCopy) InFolder("1.3.0.0");
    const uint32_t loads = Journal().loads.load();
    const uint32_t unloads = Journal().unloads.load();
    const uint16_t registeredLoads = Usage().RegisteredPathLoads;
    ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
    ASSERT_TRUE(WaitUntil([] { return ServingLoad() != 0; })) << "a library serves";
    EXPECT_EQ(Loaded(registered), c.RegisteredServes);
    if (c.FolderCopy) {
      EXPECT_EQ(ServingVersion(), VersionWord("1.3.0.0"));
    }
    EXPECT_EQ(Journal().loads.load(), loads + c.Loads);
    EXPECT_EQ(Journal().unloads.load(), unloads + c.Unloads);
    EXPECT_EQ(Usage().RegisteredPathLoads, registeredLoads + (c.RegisteredServes ? 1 : 0));
    ASSERT_EQ(kx_api_exit(), KX_API_OK);
  }
}

TEST_F(LoaderTest, OnlyAbsolutePathsAreLoaded) {
  // A copy in the current directory, registered by a relative path: a
  // planted library must not load.
  const std::wstring plantedFolder = TempFolder(L"current");
  const std::wstring planted = kxtest::WriteLibraryFile(plantedFolder, "5.0.0.0", "");
  ASSERT_FALSE(planted.empty());
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(plantedFolder.c_str()));
  for (const wchar_t* relative : {L"kx_api_lib_x64.dll", L".\\kx_api_lib_x64.dll", L""}) {
    ASSERT_TRUE(kxtest::RegisterLibrary(relative));
    const uint16_t failed = Usage().FailedLoads;
    ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
    ASSERT_TRUE(WaitUntil(WorkerStarted)) << "the worker started";
    EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
    int32_t count = 5;
    EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(Loaded(planted));
    EXPECT_EQ(Usage().FailedLoads, failed + 1);
    ASSERT_EQ(kx_api_exit(), KX_API_OK);
  }
  // An expanded registration that names an absolute path is taken.
  SetEnvironmentVariableW(L"KX_LOADER_TEST_FOLDER", plantedFolder.c_str());
  ASSERT_TRUE(kxtest::RegisterLibrary(L"%KX_LOADER_TEST_FOLDER%\\kx_api_lib_x64.dll", REG_EXPAND_SZ));
  EXPECT_TRUE(StartServedBy("5.0.0.0"));
  EXPECT_TRUE(Loaded(planted));
  ASSERT_EQ(kx_api_exit(), KX_API_OK);
  SetCurrentDirectoryW(previous);
  kxtest::RemoveLibraryFile(plantedFolder);
  RemoveDirectoryW(plantedFolder.c_str());
}

TEST_F(LoaderTest, WithoutALibraryCallsAreTurnedAway) {
  const uint16_t failed = Usage().FailedLoads;
  ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
  ASSERT_TRUE(WaitUntil(WorkerStarted));
  EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
  uint32_t handle = 7;
  EXPECT_EQ(kx_api_open_device(0, &handle), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(kx_api_get_device_status(1), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_EQ(Usage().FailedLoads, failed + 1);

  // The next maintenance change makes it try again: a window that ends.
  InFolder("1.3.0.0");
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(4, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitTaken(KX_SDK_INSTALLER_IN_PROGRESS, 4, 600));
  EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION)) << "no load while it is in progress";
  const uint64_t mark = JournalMark();
  ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitServedBy("1.3.0.0"));
  EXPECT_EQ(Update(), 0u);
  bool introducedAfterTheEnd = false;
  for (const kxsim::JournalEntry& e : JournalSince(mark)) introducedAfterTheEnd |= e.opcode == kx::kOpHandshake;
  EXPECT_TRUE(introducedAfterTheEnd) << "loaded when the window ended, not during it";
}

TEST_F(LoaderTest, AFileGoneBetweenDiscoveryAndLoadIsPassedOver) {
  const std::wstring registered = Registered("2.0.0.0");
  const std::wstring folder = InFolder("1.3.0.0");
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  kx::LibraryCandidate candidates[kx::kCandidatePlaces];
  kx::CollectLibraryCandidates(self, candidates);
  EXPECT_EQ(std::wstring(candidates[kx::kRegisteredPath].Path), registered);
  EXPECT_EQ(std::wstring(candidates[kx::kExecutableFolder].Path), folder);
  ASSERT_TRUE(candidates[kx::kRegisteredPath].Version.HasVersion);
  EXPECT_EQ(candidates[kx::kRegisteredPath].Version.Version, kx::FullFileVersion(0x20000, 0));

  ASSERT_TRUE(DeleteFileW(registered.c_str()));
  kx::LoadedLibrary loaded{};
  ASSERT_TRUE(kx::LoadNewestCandidate(candidates, &loaded));
  EXPECT_FALSE(loaded.Registered);
  EXPECT_EQ(loaded.Module, GetModuleHandleW(folder.c_str()));
  EXPECT_NE(loaded.Talk, nullptr);
  FreeLibrary(loaded.Module);

  ASSERT_TRUE(DeleteFileW(folder.c_str()));
  EXPECT_FALSE(kx::LoadNewestCandidate(candidates, &loaded)) << "both gone";
}

// ---- the handshake ----

TEST_F(LoaderTest, ALibraryThatRefusesTheBridgeCountsAsNone) {
  const std::wstring refusing = InFolder("1.3.0.0", "accept_handshake=0\n");
  const uint64_t mark = JournalMark();
  ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
  ASSERT_TRUE(WaitUntil([&] {
    for (const kxsim::JournalEntry& e : JournalSince(mark)) {
      if (e.opcode == kx::kOpHandshake) return true;
    }
    return false;
  }));
  ASSERT_TRUE(WaitUntil(WorkerStarted));
  EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
  int32_t count = 5;
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_TRUE(Loaded(refusing)) << "it stays in its slot";

  // A window lets go of it, so that an installer can replace the file; when
  // the window ends, the copy registered meanwhile is taken.
  Registered("2.0.0.0");
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(2, 600), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitUntil([&] { return !Loaded(refusing); }));
  ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitServedBy("2.0.0.0"));
  EXPECT_FALSE(Loaded(refusing));
  EXPECT_EQ(Update(), 0u);
}

TEST_F(LoaderTest, ANotReadyLibraryServesButTheStatusWaits) {
  InFolder("1.3.0.0", "ready_word=0\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
}

TEST_F(LoaderTest, ExitWaitsAtMost2500MsForAStuckWorker) {
  wchar_t name[80];
  kxsim::HandshakeEventName(kxsim::kHandshakeHeld, name);
  const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, name);
  kxsim::HandshakeEventName(kxsim::kHandshakeRelease, name);
  const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, name);
  ASSERT_TRUE(held != nullptr && release != nullptr);
  const std::wstring hanging = InFolder("1.3.0.0", "hold_handshake=1\n");

  ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
  ASSERT_EQ(WaitForSingleObject(held, kxtest::kFailureTimeoutMs), WAIT_OBJECT_0);
  int32_t count = 5;
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS) << "the slot is taken";
  EXPECT_EQ(kx_api_exit(), KX_API_FAIL);
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS) << "still initialised";
  EXPECT_EQ(kx_api_init(0x100, nullptr), KX_API_ALREADY_INITIALIZED);

  // Let the handshake go: the worker finishes its load, sees the exit asked
  // for, and the next kx_api_exit completes.
  SetEvent(release);
  EXPECT_EQ(kx_api_exit(), KX_API_OK);
  EXPECT_FALSE(Loaded(hanging));
  EXPECT_EQ(kx_api_get_device_count(&count), KX_API_NOT_INITIALIZED);
  CloseHandle(held);
  CloseHandle(release);
}

// ---- maintenance windows ----

TEST_F(LoaderTest, AnUnloadWindowReleasesTheLibraryUntilItEnds) {
  const std::wstring path = InFolder("1.3.0.0", "swap_delay_ms=60000\n");  // only an update brings the swap
  const uint32_t wheel = StartWithWheel("1.3.0.0", 540);
  ASSERT_NE(wheel, 0u);
  const uint32_t firstLoad = ServingLoad();
  const uint16_t unloadSwaps = Usage().UnloadSwaps;
  const uint64_t mark = JournalMark();

  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(2, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil(kxtest::SwapRequested));
  EXPECT_EQ(Usage().UnloadSwaps, unloadSwaps + 1);
  EXPECT_EQ(ServingLoad(), firstLoad) << "the swap waits for the client's update";

  const int32_t asked = static_cast<int32_t>(Update());
  EXPECT_TRUE(asked == KX_API_OK || asked == KX_API_DRIVER_UPDATE_IN_PROGRESS) << asked;
  // Calls are turned away from the start of the swap; the module goes at its end.
  ASSERT_TRUE(WaitNoLibrary());
  ASSERT_TRUE(WaitUntil([&] { return !Loaded(path); }));
  EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
  EXPECT_EQ(kx_api_get_device_status(wheel), KX_API_DRIVER_UPDATE_IN_PROGRESS);
  EXPECT_EQ(ReleasesSince(mark), (std::map<uint32_t, uint32_t>{{firstLoad, kx::kReleaseUnload}}));

  ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil([&] { return ServingLoad() > firstLoad; }));
  EXPECT_EQ(Update(), 0u);
  EXPECT_EQ(kx_api_get_device_status(wheel), KX_API_OK) << "the client's handle came through";
  EXPECT_EQ(Rotation(wheel), 540);
}

TEST_F(LoaderTest, WithoutUpdatesTheSwapWaitsForTheLibrarysDelay) {
  InFolder("1.3.0.0", "swap_delay_ms=50\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(2, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitNoLibrary());
  EXPECT_FALSE(kxtest::SwapRequested()) << "the timer took the swap";
  EXPECT_EQ(static_cast<int32_t>(Update()), KX_API_DRIVER_UPDATE_IN_PROGRESS)
      << "no update saw the request, so the status word stayed 0";
  ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitServedBy("1.3.0.0"));
}

TEST_F(LoaderTest, AReloadWindowReloadsOncePerStart) {
  // The swap follows at once, without a client's update (which would record
  // its 2s while no library is ready).
  const std::wstring path = InFolder("1.3.0.0", "swap_delay_ms=0\ndiagnostics=1\ndiagnostics_capacity=8\n");
  const uint32_t wheel = StartWithWheel("1.3.0.0", 720);
  ASSERT_NE(wheel, 0u);
  EXPECT_EQ(kx_api_get_device_count(nullptr), KX_API_INVALID_ARG) << "recorded for the next library";
  const uint32_t firstLoad = ServingLoad();
  const uint16_t reloads = Usage().ReloadSwaps;
  const uint64_t mark = JournalMark();

  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  const kx_sdk_installer_time start = kxtest::UtcNowPlusSeconds(-1);
  ASSERT_EQ(installer.Begin(4, 600, &start), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil([&] { return ServingLoad() > firstLoad; }));
  const uint32_t secondLoad = ServingLoad();
  EXPECT_EQ(ReleasesSince(mark), (std::map<uint32_t, uint32_t>{{firstLoad, kx::kReleaseReload}}));
  EXPECT_EQ(Usage().ReloadSwaps, reloads + 1);
  EXPECT_EQ(Rotation(wheel), 720) << "the state came through";
  // The new library took the diagnostic log with the client's error.
  const TakenLog log = LastLogTakenBy(path);
  EXPECT_EQ(log.Header.Count, 1u);
  EXPECT_EQ(log.Header.Dropped, 0u);
  EXPECT_EQ(log.First.Opcode, static_cast<uint32_t>(kx::kOpGetDeviceCount));
  EXPECT_EQ(log.First.Status, KX_API_INVALID_ARG);

  // Another window with the same start: no second reload.
  const uint32_t loads = Journal().loads.load();
  ASSERT_EQ(installer.Begin(4, 900, &start), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitTaken(KX_SDK_INSTALLER_IN_PROGRESS, 4, 900));
  EXPECT_FALSE(kxtest::SwapRequested());
  EXPECT_EQ(Update(), 0u);
  EXPECT_EQ(ServingLoad(), secondLoad);
  EXPECT_EQ(Journal().loads.load(), loads);
  EXPECT_EQ(Usage().ReloadSwaps, reloads + 1);

  // A window that starts later: one more, and only one (so the window with
  // the same start, whose turn came first, scheduled none).
  ASSERT_EQ(installer.Begin(4, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil([&] {
    Update();
    return ServingLoad() > secondLoad;
  }));
  EXPECT_EQ(Usage().ReloadSwaps, reloads + 2);
}

TEST_F(LoaderTest, AStagedSwapBringsTheNewerCopyInBesideTheOld) {
  const std::wstring oldPath = InFolder("1.3.0.0");
  const uint32_t wheel = StartWithWheel("1.3.0.0", 900);
  ASSERT_NE(wheel, 0u);
  const uint32_t firstLoad = ServingLoad();
  const uint16_t staged = Usage().StagedSwaps;

  // No newer copy: the staging load finds the module already active, and
  // nothing is scheduled or counted.
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(8, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitTaken(KX_SDK_INSTALLER_IN_PROGRESS, 8, 600));
  EXPECT_FALSE(kxtest::SwapRequested());
  EXPECT_EQ(Usage().StagedSwaps, staged);
  EXPECT_EQ(Update(), 0u);
  EXPECT_EQ(ServingLoad(), firstLoad);

  // A newer copy registered, then a new window.
  const std::wstring newerPath = Registered("1.4.0.0");
  const uint64_t mark = JournalMark();
  ASSERT_EQ(installer.Begin(8, 601), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil([&] {
    Update();
    return ServingVersion() == VersionWord("1.4.0.0");
  }));
  EXPECT_EQ(Usage().StagedSwaps, staged + 1);
  EXPECT_FALSE(Loaded(oldPath));
  HMODULE newer = GetModuleHandleW(newerPath.c_str());
  ASSERT_NE(newer, nullptr);

  // The newer copy was introduced while the old one still served, with the
  // old one's answer, and then took its state.
  uint64_t handshakeAt = 0, releaseAt = 0;
  for (const kxsim::JournalEntry& e : JournalSince(mark)) {
    if (e.opcode == kx::kOpHandshake && e.load_number != firstLoad && e.status == 0) handshakeAt = e.sequence;
    if (e.opcode == kx::kOpRelease) {
      EXPECT_EQ(e.load_number, firstLoad);
      EXPECT_EQ(e.argument, kx::kReleaseStaged);
      releaseAt = e.sequence;
    }
  }
  EXPECT_NE(handshakeAt, 0u);
  EXPECT_LT(handshakeAt, releaseAt);
  kx::HandshakeInput introduced{};
  ASSERT_EQ(kxtest::LibraryQuery(newer, kxsim::kQueryLastHandshake, 0, &introduced, sizeof introduced),
            sizeof introduced);
  EXPECT_EQ(introduced.PreviousAnswer[0], VersionWord("1.3.0.0")) << "the old library's answer, word 0";
  EXPECT_EQ(introduced.PreviousAnswer[1], 0x31594452u) << "word 1";
  EXPECT_EQ(kx_api_get_device_status(wheel), KX_API_OK);
  EXPECT_EQ(Rotation(wheel), 900);
  EXPECT_EQ(Update(), 0u);
}

TEST_F(LoaderTest, AStartDuringAnUnloadWindowWaitsForItsEnd) {
  for (uint32_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    const std::wstring path = InFolder("1.3.0.0");
    InstallerProcess installer;
    ASSERT_TRUE(installer.Ok());
    ASSERT_EQ(installer.Begin(mode, 600), KX_SDK_INSTALLER_OK);
    const uint16_t deferred = Usage().DeferredStarts;
    ASSERT_EQ(kx_api_init(0x100, nullptr), KX_API_OK);
    ASSERT_TRUE(WaitUntil(WorkerStarted));
    EXPECT_EQ(Usage().DeferredStarts, deferred + 1);
    EXPECT_EQ(Update(), static_cast<uint32_t>(KX_API_WAITING_SDK_CONNECTION));
    int32_t count = 5;
    EXPECT_EQ(kx_api_get_device_count(&count), KX_API_DRIVER_UPDATE_IN_PROGRESS);
    EXPECT_FALSE(Loaded(path));
    ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
    EXPECT_TRUE(WaitServedBy("1.3.0.0"));
    EXPECT_EQ(Update(), 0u);
    ASSERT_EQ(kx_api_exit(), KX_API_OK);
  }
}

TEST_F(LoaderTest, WindowsBeginAndEndOnTheirOwn) {
  InFolder("1.3.0.0", "swap_delay_ms=0\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  const uint32_t firstLoad = ServingLoad();
  // An unload window of two seconds that starts in one second: the recheck
  // 100 ms after its start unloads, the one after its end loads again. (The
  // window's seconds are whole seconds of the clock, so a window of one
  // second may be over before anyone sees it in progress.)
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  const kx_sdk_installer_time start = kxtest::UtcNowPlusSeconds(1);
  ASSERT_EQ(installer.Begin(2, 2, &start), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitTaken(KX_SDK_INSTALLER_PLANNED, 2, 2));
  EXPECT_EQ(ServingLoad(), firstLoad);
  ASSERT_TRUE(WaitNoLibrary());
  ASSERT_TRUE(WaitUntil([&] { return ServingLoad() > firstLoad; }));
}

TEST_F(LoaderTest, ADamagedWindowRecordIsNoWindow) {
  const uint8_t damaged[16] = {0x42, 0x13, 0x37, 0x00, 0xFF, 0x10, 0x20, 0x30,
                               0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0};
  ASSERT_TRUE(kxtest::WriteRegistryValue(kxtest::WindowRecordValue(), damaged, sizeof damaged));
  uint32_t mode, duration, seconds;
  kx_sdk_installer_time start;
  ASSERT_EQ(kx_sdk_installer_query_timeout(&mode, &duration, &start, &seconds),
            static_cast<uint32_t>(KX_SDK_INSTALLER_CRC_FAIL));

  InFolder("1.3.0.0", "swap_delay_ms=0\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(2, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitNoLibrary());
  // The record damaged during the window: no window in progress any more.
  ASSERT_TRUE(kxtest::WriteRegistryValue(kxtest::WindowRecordValue(), damaged, sizeof damaged));
  EXPECT_TRUE(WaitServedBy("1.3.0.0"));
}

// The process holds the one change registration already (the client itself
// watches the window): the bridge learns of a window by reading it on its
// own every few seconds, and its diagnostic log says that it could not
// register.
uint32_t IgnoreChange(uint32_t, uint32_t, uint32_t, const kx_sdk_installer_time*, uint32_t, uint64_t) { return 0; }

TEST_F(LoaderTest, WithoutTheChangeCallbackTheBridgeReadsTheWindowOnItsOwn) {
  ASSERT_EQ(kx_sdk_installer_register_changes(IgnoreChange, 0), static_cast<uint32_t>(KX_SDK_INSTALLER_OK));
  const std::wstring path = InFolder("1.3.0.0", "swap_delay_ms=0\ndiagnostics=1\ndiagnostics_capacity=8\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  const uint32_t firstLoad = ServingLoad();

  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  ASSERT_EQ(installer.Begin(4, 600), KX_SDK_INSTALLER_OK);
  EXPECT_TRUE(WaitUntil([&] { return ServingLoad() > firstLoad; })) << "reloaded without being told";

  // The library that came up took the log with the failed registration.
  const TakenLog log = LastLogTakenBy(path);
  EXPECT_EQ(log.Header.Count, 1u);
  EXPECT_EQ(log.First.Opcode, static_cast<uint32_t>(kx::kOpHandshake));
  EXPECT_EQ(log.First.Status, KX_API_FAIL);
  EXPECT_EQ(log.First.Detail, static_cast<uint32_t>(KX_SDK_INSTALLER_FAIL)) << "the installer interface's code";

  ASSERT_EQ(kx_api_exit(), KX_API_OK);
  EXPECT_EQ(kx_sdk_installer_unregister_changes(), static_cast<uint32_t>(KX_SDK_INSTALLER_OK))
      << "the bridge left the client's registration alone";
}

// ---- kx_api_exit while things happen ----

TEST_F(LoaderTest, ExitWhileASwapIsStagedReleasesBoth) {
  const std::wstring oldPath = InFolder("1.3.0.0", "swap_delay_ms=60000\n");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  const uint32_t firstLoad = ServingLoad();
  const std::wstring newerPath = Registered("1.4.0.0");
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  const uint64_t mark = JournalMark();
  ASSERT_EQ(installer.Begin(8, 600), KX_SDK_INSTALLER_OK);
  ASSERT_TRUE(WaitUntil(kxtest::SwapRequested)) << "staged, waiting";
  ASSERT_TRUE(Loaded(newerPath));
  EXPECT_EQ(ServingLoad(), firstLoad) << "the old copy still serves";

  ASSERT_EQ(kx_api_exit(), KX_API_OK);
  const std::map<uint32_t, uint32_t> released = ReleasesSince(mark);
  ASSERT_EQ(released.size(), 2u);
  for (const auto& [load, reason] : released) EXPECT_EQ(reason, kx::kReleaseExit) << load;
  EXPECT_FALSE(Loaded(oldPath));
  EXPECT_FALSE(Loaded(newerPath));
}

TEST_F(LoaderTest, ExitWhileClientsCall) {
  InFolder("1.3.0.0");
  ASSERT_TRUE(StartServedBy("1.3.0.0"));
  uint32_t wheel = 0;
  ASSERT_EQ(kx_api_open_device(0, &wheel), KX_API_OK);
  std::atomic<uint64_t> served{0}, turnedAway{0}, other{0};
  auto client = [&] {
    for (;;) {
      const int32_t status = kx_api_get_device_status(wheel);
      if (status == KX_API_NOT_INITIALIZED) return;
      (status == KX_API_OK ? served : status == KX_API_DRIVER_UPDATE_IN_PROGRESS ? turnedAway : other)++;
    }
  };
  std::thread a(client), b(client);
  ASSERT_TRUE(WaitUntil([&] { return served.load() >= 200; }));
  const uint64_t mark = JournalMark();
  EXPECT_EQ(kx_api_exit(), KX_API_OK);
  a.join();
  b.join();
  EXPECT_EQ(other.load(), 0u);
  // Nothing reached the library after it was released.
  bool released = false;
  for (const kxsim::JournalEntry& e : JournalSince(mark)) {
    if (e.opcode == kx::kOpRelease) released = true;
    if (released) {
      EXPECT_LT(e.opcode, static_cast<uint32_t>(kx::kOpUpdate)) << "a client call after the release";
    }
  }
  EXPECT_TRUE(released);
}

// ---- soak: swaps of every mode while clients call ----

int g_soakSwaps = 100;  // --swaps=N

constexpr uint64_t kTicksPerMs = 10000;  // of the UTC clock's 100 ns

// A client call served by load `load` among the newest journal entries.
bool ServedByLoad(uint32_t load) {
  const uint64_t end = Journal().written.load();
  const uint64_t span = std::min<uint64_t>(end, kxsim::kJournalCapacity / 2);
  for (uint64_t n = end - span; n < end; ++n) {
    const kxsim::JournalEntry& e = Journal().entries[n % kxsim::kJournalCapacity];
    if (e.load_number == load && e.opcode >= kx::kOpUpdate && e.status == KX_API_OK) return true;
  }
  return false;
}

// Every call's result, by kind.
struct Tally {
  std::atomic<uint64_t> Served{0};       // 0
  std::atomic<uint64_t> TurnedAway{0};  // -8: no library at that moment
  std::atomic<uint64_t> Waiting{0};      // kx_api_update: 2 while no library is ready
  std::atomic<uint64_t> Failed{0};       // anything else
  std::atomic<int32_t> LastFailure{0};
  void Count(int32_t status, bool update) {
    if (status == KX_API_OK) {
      Served++;
    } else if (status == KX_API_DRIVER_UPDATE_IN_PROGRESS) {
      TurnedAway++;
    } else if (update && status == KX_API_WAITING_SDK_CONNECTION) {
      Waiting++;
    } else {
      Failed++;
      LastFailure = status;
    }
  }
};

class LoaderSoak : public LoaderTest {};

TEST_F(LoaderSoak, SwapsOfEveryModeWhileClientsCall) {
  const int n = g_soakSwaps;
  InFolder("1.4.0.0");
  const std::wstring registeredPath = registeredFolder_ + L"\\kx_api_lib_x64.dll";
  ASSERT_TRUE(kxtest::RegisterLibrary(registeredPath)) << "nothing there until the staged swaps";
  const UsageRecord usage = Usage();
  ASSERT_TRUE(StartServedBy("1.4.0.0"));
  uint32_t wheel = 0;
  ASSERT_EQ(kx_api_open_device(0, &wheel), KX_API_OK);
  const uint32_t loads = Journal().loads.load();
  const uint32_t releases = Journal().releases.load();

  Tally tally;
  std::atomic<bool> stop{false};
  auto client = [&] {
    while (!stop.load()) {
      uint32_t changes = 0;
      tally.Count(kx_api_update(0, &changes), true);
      int32_t count = 0;
      tally.Count(kx_api_get_device_count(&count), false);
      tally.Count(kx_api_get_device_status(wheel), false);  // the handle survives every swap
    }
  };
  std::thread a(client), b(client);
  InstallerProcess installer;
  ASSERT_TRUE(installer.Ok());
  auto newestServes = [] {
    const uint32_t latest = Journal().loads.load();
    return ServedByLoad(latest);
  };
  auto phaseMs = [](ULONGLONG since) { return static_cast<unsigned long long>(GetTickCount64() - since); };

  ULONGLONG since = GetTickCount64();
  for (int i = 0; i < n; ++i) {
    const uint32_t before = Journal().loads.load();
    const uint32_t unloads = Journal().unloads.load();
    ASSERT_EQ(installer.Begin(2, 600), KX_SDK_INSTALLER_OK);
    ASSERT_TRUE(WaitUntil([&] { return Journal().unloads.load() > unloads; })) << "unload " << i;
    ASSERT_EQ(installer.End(), KX_SDK_INSTALLER_OK);
    ASSERT_TRUE(WaitUntil([&] { return Journal().loads.load() > before && newestServes(); })) << "back " << i;
  }
  std::printf("mode 2: %d unloads and reloads in %llu ms\n", n, phaseMs(since));

  since = GetTickCount64();
  // Window starts a minute ago, one millisecond apart: each later than the last.
  const uint64_t reloadBase = kxtest::UtcTicksNow() - 60000 * kTicksPerMs;
  for (int i = 0; i < n; ++i) {
    const uint32_t before = Journal().loads.load();
    const kx_sdk_installer_time start = kxtest::UtcTimeAt(reloadBase + static_cast<uint64_t>(i) * kTicksPerMs);
    ASSERT_EQ(installer.Begin(4, 600, &start), KX_SDK_INSTALLER_OK);
    ASSERT_TRUE(WaitUntil([&] { return Journal().loads.load() > before && newestServes(); })) << "reload " << i;
  }
  std::printf("mode 4: %d reloads in %llu ms\n", n, phaseMs(since));

  since = GetTickCount64();
  const uint64_t stagedBase = kxtest::UtcTicksNow() - 30000 * kTicksPerMs;
  for (int i = 0; i < n; ++i) {
    // The newer copy goes where the active one is not: the registered folder
    // first, then the executable's folder, and so on.
    const std::wstring& target = i % 2 == 0 ? registeredFolder_ : folder_;
    const std::string version = "1.5.0." + std::to_string(i + 1);
    ASSERT_FALSE(kxtest::WriteLibraryFile(target, version, "").empty()) << "the old copy is still mapped: " << i;
    const uint32_t before = Journal().loads.load();
    const kx_sdk_installer_time start = kxtest::UtcTimeAt(stagedBase + static_cast<uint64_t>(i) * kTicksPerMs);
    ASSERT_EQ(installer.Begin(8, 600, &start), KX_SDK_INSTALLER_OK);
    ASSERT_TRUE(WaitUntil([&] { return Journal().loads.load() > before && newestServes(); })) << "staged " << i;
  }
  std::printf("mode 8: %d staged swaps in %llu ms\n", n, phaseMs(since));

  stop.store(true);
  a.join();
  b.join();
  ASSERT_EQ(kx_api_exit(), KX_API_OK);
  std::printf("calls: %llu served, %llu turned away (-8), %llu updates waiting (2), %llu failed\n",
              static_cast<unsigned long long>(tally.Served.load()),
              static_cast<unsigned long long>(tally.TurnedAway.load()),
              static_cast<unsigned long long>(tally.Waiting.load()),
              static_cast<unsigned long long>(tally.Failed.load()));

  EXPECT_EQ(tally.Failed.load(), 0u) << "last failure " << tally.LastFailure.load();
  EXPECT_GT(tally.Served.load(), 0u);
  // One load and one release per swap, and the release at exit: no swap
  // twice, none lost, no module kept (the fixture checks the unloads).
  EXPECT_EQ(Journal().loads.load() - loads, static_cast<uint32_t>(3 * n));
  EXPECT_EQ(Journal().releases.load() - releases, static_cast<uint32_t>(3 * n + 1));
  const UsageRecord after = Usage();
  auto plus = [](uint16_t counter, int more) { return static_cast<uint16_t>(std::min(counter + more, 65535)); };
  EXPECT_EQ(after.UnloadSwaps, plus(usage.UnloadSwaps, n));
  EXPECT_EQ(after.ReloadSwaps, plus(usage.ReloadSwaps, n));
  EXPECT_EQ(after.StagedSwaps, plus(usage.StagedSwaps, n));
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (kxtest::RunHelperIfAsked({kxtest::kInstallerRole}, &exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--swaps=", 8) == 0) g_soakSwaps = std::atoi(argv[i] + 8);
  }
  return RUN_ALL_TESTS();
}
