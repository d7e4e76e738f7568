// What the bridge adds to a call of the SDK library, under Wine.
//
// Baseline: the library's `talk` called directly with one request built,
// scrambled and authenticated once. Measured: kx_api_get_device_status, the
// same request through the bridge (gate, request built and scrambled per
// call). Both against the stand-in library in the same run, best of several
// rounds. Then forwarded calls per second from one and from two client
// threads (the gate's shared side must not serialise them).
//
// Last line: "ratio R", R = bridged time per call / direct time per call.
// --quick: a few calls only, to check that it runs.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge/kx_api.h"
#include "bridge/talk_request.h"
#include "common/win_clock.h"
#include "testing/bridge_seam.h"
#include "testing/sdk_test_support.h"

namespace {

double Seconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Time per call, in nanoseconds, of `calls` calls.
template <typename Call>
double NsPerCall(int calls, Call call, bool* allOk) {
  const double start = Seconds();
  for (int i = 0; i < calls; ++i) *allOk &= call() == 0;
  return (Seconds() - start) * 1e9 / calls;
}

// Calls per second of `call` from `threads` threads, best of `rounds`.
template <typename Call>
double CallsPerSecond(int threads, int rounds, int callsPerThread, Call call, bool* allOk) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::thread> workers;
    std::vector<char> ok(threads, 1);
    const double start = Seconds();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < callsPerThread; ++i) ok[t] &= call() == 0;
      });
    }
    for (std::thread& w : workers) w.join();
    best = std::max(best, threads * static_cast<double>(callsPerThread) / (Seconds() - start));
    for (char o : ok) *allOk &= o != 0;
  }
  return best;
}

// A call that shares nothing between threads: how much of a second core the
// machine offers at the moment.
int32_t PrivateWork() {
  volatile uint32_t x = 1;
  for (int i = 0; i < 200; ++i) x = x * 1664525u + 1013904223u;  // volatile: not folded away
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 1 : 7;
  const int calls = quick ? 1000 : 200000;

  if (kx_api_init(0x100, nullptr) != 0) return 1;
  // A copy of the library that keeps no journal.
  const kxtest::LibraryCopy copy("bench", "journal=0\n");
  HMODULE library = LoadLibraryW(copy.Path().c_str());
  if (!copy.Ok() || library == nullptr) return 1;
  uint32_t handle = 0;
  if (!kxtest::AdoptLibrary(library) || kx_api_open_device(0, &handle) != 0) return 1;

  // The baseline request, built once.
  const kx::TalkEntry talk = kxtest::ActiveTalk();
  const kx::TalkRequest request = kx::BuildTalkRequest(
      kx::TalkCall{kx::kOpGetDeviceStatus, &handle, sizeof handle, nullptr, 0}, kx::TalkContext{12345, 77, 0, 0});
  alignas(8) uint8_t scrambled[kx::kTalkRequestSize];
  std::memcpy(scrambled, &request, sizeof scrambled);
  kx::ScrambleTalkRequest(scrambled);

  bool allOk = true;
  double direct = 1e30, bridged = 1e30;
  // Interleaved, so that both see the same machine; the direct request's
  // authentication word is renewed each round (it carries the time).
  for (int r = 0; r < rounds; ++r) {
    const uint32_t roundAuth = kx::TalkAuthWord(reinterpret_cast<uintptr_t>(scrambled), kx::UtcMsOfDayNow());
    direct = std::min(direct, NsPerCall(calls, [&] { return static_cast<int32_t>(talk(roundAuth, scrambled)); }, &allOk));
    bridged = std::min(bridged, NsPerCall(calls, [&] { return kx_api_get_device_status(handle); }, &allOk));
  }
  // Per second from one and from two threads: through the bridge, the
  // library alone, and work that shares nothing (the machine's reference).
  const auto forwarded = [&] { return kx_api_get_device_status(handle); };
  // The request of the baseline, its word renewed for this measurement (it
  // lasts well under the seconds that the word's time may be off).
  const uint32_t auth = kx::TalkAuthWord(reinterpret_cast<uintptr_t>(scrambled), kx::UtcMsOfDayNow());
  const auto libraryAlone = [&] { return static_cast<int32_t>(talk(auth, scrambled)); };
  const double bridged1 = CallsPerSecond(1, rounds, calls, forwarded, &allOk);
  const double bridged2 = CallsPerSecond(2, rounds, calls, forwarded, &allOk);
  const double library1 = CallsPerSecond(1, rounds, calls, libraryAlone, &allOk);
  const double library2 = CallsPerSecond(2, rounds, calls, libraryAlone, &allOk);
  const double private1 = CallsPerSecond(1, rounds, calls, PrivateWork, &allOk);
  const double private2 = CallsPerSecond(2, rounds, calls, PrivateWork, &allOk);

  std::printf("direct talk (request built once):   %8.1f ns/call\n", direct);
  std::printf("kx_api_get_device_status (bridged): %8.1f ns/call\n", bridged);
  std::printf("added by the bridge:                %8.1f ns/call (target < 1000)\n", bridged - direct);
  std::printf("calls per second       1 thread   2 threads  scaling\n");
  std::printf("  through the bridge %10.0f %11.0f    x%.2f (target >= 1.6)\n", bridged1, bridged2,
              bridged2 / bridged1);
  std::printf("  library alone      %10.0f %11.0f    x%.2f\n", library1, library2, library2 / library1);
  std::printf("  private work       %10.0f %11.0f    x%.2f (the machine's second core)\n", private1, private2,
              private2 / private1);
  std::printf("ratio %.2f\n", bridged / direct);

  kx_api_close_device(handle);
  kx_api_exit();
  return allOk ? 0 : 2;
}
