// A staged swap under Wine while two clients call without pause.
//
// The bridge runs against a copy of the stand-in library in this program's
// folder; each round writes a newer copy to the other candidate place (a
// registered folder, then this folder again, ...) and an installer process
// begins a staged-swap window (mode 8). Measured per round:
// - the time from the installer's kx_sdk_installer_begin to the first client
//   call that the new library served;
// - the longest any client call took while the swap went on (from begin
//   until 100 ms after that first call), against the longest call of a
//   steady stretch of the same length just before (the baseline);
// - every call's result: served, -8 (no library at that moment), 2 (an
//   update while no library is ready); anything else is a failure.
// Target: no call waits longer than the swap delay the library asked for
// plus 50 ms, and no call fails except with -8.
//
// Last line: "ratio R", R = longest call during the swaps / longest call of
// the baselines. --quick: one round, to check that it runs.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bridge/kx_api.h"
#include "common/utc_clock.h"
#include "common/win_clock.h"
#include "sdklib/sim_library.h"
#include "testing/bridge_seam.h"
#include "testing/sdk_test_support.h"

namespace {

uint64_t g_frequency = 1;
uint64_t NowMs() { return kx::CounterToMs(kx::PerformanceCounterNow(), g_frequency); }
double CounterToMsF(uint64_t ticks) { return static_cast<double>(ticks) * 1000.0 / static_cast<double>(g_frequency); }

// What the clients see, per stretch: 0 idle, 1 baseline, 2 swap.
std::atomic<int> g_stretch{0};
std::atomic<bool> g_stop{false};

struct ClientFigures {
  uint64_t Longest[3] = {};  // counter ticks, per stretch
  uint64_t Served = 0, TurnedAway = 0, Waiting = 0, Failed = 0;
  int32_t LastFailure = 0;
};

void Client(uint32_t handle, ClientFigures* figures) {
  auto timed = [&](auto call, bool update) {
    const int stretch = g_stretch.load(std::memory_order_relaxed);
    const uint64_t start = kx::PerformanceCounterNow();
    const int32_t status = call();
    const uint64_t took = kx::PerformanceCounterNow() - start;
    figures->Longest[stretch] = std::max(figures->Longest[stretch], took);
    if (status == KX_API_OK) {
      ++figures->Served;
    } else if (status == KX_API_DRIVER_UPDATE_IN_PROGRESS) {
      ++figures->TurnedAway;
    } else if (update && status == KX_API_WAITING_SDK_CONNECTION) {
      ++figures->Waiting;
    } else {
      ++figures->Failed;
      figures->LastFailure = status;
    }
  };
  while (!g_stop.load(std::memory_order_relaxed)) {
    timed([] {
      uint32_t changes = 0;
      return kx_api_update(0, &changes);
    }, true);
    timed([&] { return kx_api_get_device_status(handle); }, false);
  }
}

// Polls `condition` every millisecond for at most `ms` (a benchmark, not a test).
template <typename Condition>
bool PollUntil(Condition condition, uint64_t ms) {
  const uint64_t deadline = NowMs() + ms;
  while (!condition()) {
    if (NowMs() > deadline) return false;
    Sleep(1);
  }
  return true;
}

uint64_t FirstClientAnswerMs(const std::wstring& path) {
  HMODULE module = GetModuleHandleW(path.c_str());
  uint64_t ms = 0;
  if (module != nullptr) kxtest::LibraryQuery(module, kxsim::kQueryFirstClientAnswer, 0, &ms, sizeof ms);
  return ms;
}

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (kxtest::RunHelperIfAsked({kxtest::kInstallerRole}, &exitCode)) return exitCode;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 1 : 5;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_frequency = static_cast<uint64_t>(frequency.QuadPart);

  const std::wstring here = Folder(kxtest::BesideProgram(L"x"));
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring registered = std::wstring(temp) + L"kx-bench-swap-" + std::to_wstring(GetCurrentProcessId());
  kxtest::DeleteRegistryValue(kxtest::WindowRecordValue());
  // No journal: the copies keep no record of the calls, as a real library.
  if (kxtest::WriteLibraryFile(here, "1.4.0.0", "journal=0\n").empty() ||
      !kxtest::RegisterLibrary(registered + L"\\kx_api_lib_x64.dll")) {
    std::printf("cannot place the library copies\n");
    return 1;
  }
  kxtest::InstallerProcess installer;
  if (!installer.Ok() || kx_api_init(0x100, nullptr) != KX_API_OK) return 1;
  uint32_t handle = 0;
  if (!PollUntil([&] {
        uint32_t changes = 0;
        return kx_api_update(0, &changes) == KX_API_OK && kx_api_open_device(0, &handle) == KX_API_OK;
      }, 10000)) {
    std::printf("no library came up\n");
    return 1;
  }

  ClientFigures figures[2];
  std::thread a(Client, handle, &figures[0]), b(Client, handle, &figures[1]);
  std::printf("round  begin->first call served by the new library  longest call: swap  baseline\n");
  double worstLatency = 0, worstSwap = 0, worstBaseline = 0;
  uint64_t swapDelay = 0;
  bool allSwapped = true;
  for (int r = 0; r < rounds; ++r) {
    const std::wstring target = r % 2 == 0 ? registered : here;
    const std::wstring newer = kxtest::WriteLibraryFile(target, "1.5.0." + std::to_string(r + 1), "journal=0\n");
    if (newer.empty()) {
      allSwapped = false;
      break;
    }
    // A steady stretch, then the swap; the stretch lasts as long as the swap
    // did in the round before (at first 300 ms).
    const uint64_t stretchMs = r == 0 ? 300 : static_cast<uint64_t>(worstLatency) + 100;
    for (ClientFigures& f : figures) f.Longest[1] = f.Longest[2] = 0;
    g_stretch.store(1);
    Sleep(static_cast<DWORD>(stretchMs));
    g_stretch.store(2);
    const uint64_t begun = NowMs();
    if (installer.Begin(8, 600) != KX_SDK_INSTALLER_OK ||
        !PollUntil([&] { return FirstClientAnswerMs(newer) != 0; }, 10000)) {
      allSwapped = false;
      break;
    }
    const double latency = static_cast<double>(FirstClientAnswerMs(newer) - begun);
    Sleep(100);
    g_stretch.store(0);
    swapDelay = kxtest::ActiveAnswer().SwapDelayMs;
    const double swapLongest = CounterToMsF(std::max(figures[0].Longest[2], figures[1].Longest[2]));
    const double baseLongest = CounterToMsF(std::max(figures[0].Longest[1], figures[1].Longest[1]));
    std::printf("%5d  %41.1f ms  %14.3f ms  %.3f ms\n", r + 1, latency, swapLongest, baseLongest);
    worstLatency = std::max(worstLatency, latency);
    worstSwap = std::max(worstSwap, swapLongest);
    worstBaseline = std::max(worstBaseline, baseLongest);
  }
  g_stop.store(true);
  a.join();
  b.join();
  const int32_t exited = kx_api_exit();

  ClientFigures total;
  for (const ClientFigures& f : figures) {
    total.Served += f.Served;
    total.TurnedAway += f.TurnedAway;
    total.Waiting += f.Waiting;
    total.Failed += f.Failed;
    if (f.Failed != 0) total.LastFailure = f.LastFailure;
  }
  std::printf("calls: %llu served, %llu turned away (-8), %llu updates waiting (2), %llu failed%s\n",
              static_cast<unsigned long long>(total.Served), static_cast<unsigned long long>(total.TurnedAway),
              static_cast<unsigned long long>(total.Waiting), static_cast<unsigned long long>(total.Failed),
              total.Failed != 0 ? (" (last " + std::to_string(total.LastFailure) + ")").c_str() : "");
  std::printf("swap delay asked by the library: %llu ms; longest call during a swap: %.3f ms (target <= %llu ms)\n",
              static_cast<unsigned long long>(swapDelay), worstSwap,
              static_cast<unsigned long long>(swapDelay + 50));
  std::printf("longest begin->first served: %.1f ms\n", worstLatency);
  std::printf("ratio %.2f\n", worstBaseline > 0 ? worstSwap / worstBaseline : 0.0);

  kxtest::UnregisterLibrary();
  kxtest::DeleteRegistryValue(kxtest::WindowRecordValue());
  kxtest::RemoveLibraryFile(here);
  kxtest::RemoveLibraryFile(registered);
  RemoveDirectoryW(registered.c_str());
  return allSwapped && exited == KX_API_OK && total.Failed == 0 ? 0 : 2;
}
