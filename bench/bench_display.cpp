// The display module's NVDS operations against the bridge and chip models:
// a whole-store read and a tagged write at 115200 and at 57600 baud. For
// each it reports the modelled link time (virtual time the operation takes
// on the wire and in the chip) and the CPU time the calling thread spends
// per operation (the driver, the platform substitute under it and the
// device's synchronous request handlers; the models' timed work runs on the
// scheduler's own thread), as the median of several runs and their least.
// It also reports by how much the read proper of the whole store fits its
// 1000 ms budget. Last line: "ratio R", the worst median-CPU / link-time
// ratio of the four operations (target: R <= 0.01).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "display/display_results.h"
#include "display/nvds.h"
#include "display/topboard_link.h"
#include "host/kxwbulk_host.h"
#include "kxdev/vendor_wheel.h"
#include "transport/continuous_reader.h"

namespace {

constexpr int kRuns = 9;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Figures {
  double linkMs = 0;
  double cpuMs = 0;      // median of the runs
  double cpuBestMs = 0;  // least of the runs: what is left without preemption noise
  int failures = 0;
  double Ratio() const { return cpuMs / linkMs; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `operation` kRuns times; the median of each clock per operation (a
// run that another process preempted at a bad moment does not count).
template <typename Operation>
Figures Measure(kxsim::Scheduler& clock, Operation operation) {
  Figures f;
  std::vector<double> link, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const kxsim::Ticks start = clock.Now();
    const double cpuStart = ThreadCpuMs();
    f.failures += operation(i) ? 0 : 1;
    cpu.push_back(ThreadCpuMs() - cpuStart);
    link.push_back(static_cast<double>(clock.Now() - start) / kxsim::kTicksPerMs);
  }
  f.linkMs = Median(link);
  f.cpuMs = Median(cpu);
  f.cpuBestMs = *std::min_element(cpu.begin(), cpu.end());
  return f;
}

struct Unit {
  kxwbulk::Host host;
  kxdev::PluggedDevice device;
  WDFDEVICE wdf = nullptr;
  PFDO_DATA ctx = nullptr;
  AUX_STATE* aux = nullptr;
  std::vector<UCHAR> tx, rx, expected;

  Unit() {
    device = host.PlugProduct(18);
    wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    ctx = FdoGetData(wdf);
    aux = ctx->BasicCaps.AuxState;
    tx.assign(ctx->BulkBufferSize, 0);
    rx.assign(ctx->BulkBufferSize, 0);
    expected.assign(ctx->BulkBufferSize, 0);
  }
  ~Unit() {
    BTDisplayQNDisconnectFromTopboard(wdf);
  }
  bool Connect(ULONG targetBaud) {
    aux->UartFreqMHz = 16;
    aux->InitialBaud = 9600;
    aux->TargetBaud = targetBaud;
    aux->Detected = 1;
    return NT_SUCCESS(BTDisplayQNConnectToTopboard(wdf, 9600, targetBaud, 16, tx.data(), static_cast<ULONG>(tx.size()),
                                                   rx.data(), static_cast<ULONG>(rx.size()), expected.data(),
                                                   static_cast<ULONG>(expected.size())));
  }
};

bool WholeStoreRead(Unit& u) {
  UCHAR* image = nullptr;
  ULONG length = 0, result = 0;
  const NTSTATUS status = BTDisplayQNReadNVDS(u.wdf, u.aux->UartFreqMHz, u.aux->InitialBaud, u.aux->TargetBaud, FALSE,
                                              FALSE, FALSE, FALSE, &image, 4096, &length, &result);
  if (image != nullptr) ExFreePoolWithTag(image, QB70_POOL_TAG);
  return NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS && length == 4096;
}

// The read proper on a link that is up: its virtual time against the budget.
double ReadProperMs(Unit& u) {
  std::vector<UCHAR> destination(4096);
  ULONG read = 0, result = 0;
  const kxsim::Ticks start = u.host.system.scheduler.Now();
  const NTSTATUS status = BTDisplayQNReadNVDSPostConnectSetup(
      u.wdf, FALSE, FALSE, u.tx.data(), static_cast<ULONG>(u.tx.size()), u.rx.data(), static_cast<ULONG>(u.rx.size()),
      u.expected.data(), static_cast<ULONG>(u.expected.size()), destination.data(), 4096, &read, &result);
  const double ms = static_cast<double>(u.host.system.scheduler.Now() - start) / kxsim::kTicksPerMs;
  return NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS && read == 4096 ? ms : -1;
}

// Tag 2 rewritten with 8 bytes that change every run, with the defaults
// the control codes apply.
bool TaggedWrite(Unit& u, int run) {
  BTDisplayQNTagWriteParams p{};
  p.Op.UartFreqMHz = u.aux->UartFreqMHz;
  p.Op.InitialBaud = u.aux->InitialBaud;
  p.Op.TargetBaud = u.aux->TargetBaud;
  p.Op.Attempts = 5;
  p.Op.RetryDelayMs = 100;
  p.Tag = 2;
  p.DataLength = 8;
  for (int i = 0; i < 8; ++i) p.Data[i] = static_cast<UCHAR>(run * 8 + i);
  p.WriteAttempts = 5;
  p.WriteRetryDelayMs = 100;
  p.WriteBlockPostDelayMs = 10;
  ULONG written = 0, result = 0;
  USHORT crc = 0;
  const NTSTATUS status =
      BTDisplayQNWriteTaggedDataToNVDS(u.wdf, &p, TRUE, FALSE, FALSE, FALSE, &written, &result, &crc);
  return NT_SUCCESS(status) && result == BTDISPLAY_RESULT_SUCCESS && written == 8;
}

}  // namespace

int main() {
  double worst = 0;
  double margin57600 = 0;
  std::printf("%-26s %8s %12s %12s %12s %10s\n", "operation", "baud", "link ms/op", "cpu ms/op", "best cpu ms",
              "cpu/link");
  for (ULONG baud : {115200u, 57600u}) {
    Unit u;
    if (!u.Connect(baud)) {
      std::printf("connect at %u failed\n", baud);
      return 1;
    }
    kxsim::Scheduler& clock = u.host.system.scheduler;
    const Figures read = Measure(clock, [&](int) { return WholeStoreRead(u); });
    const Figures write = Measure(clock, [&](int run) { return TaggedWrite(u, run); });
    const double proper = ReadProperMs(u);
    for (const auto& [name, f] : {std::pair{"whole-store read", read}, std::pair{"tagged write", write}}) {
      std::printf("%-26s %8u %12.1f %12.3f %12.3f %10.5f%s\n", name, baud, f.linkMs, f.cpuMs, f.cpuBestMs, f.Ratio(),
                  f.failures != 0 ? "  (some runs failed)" : "");
      worst = std::max(worst, f.Ratio());
    }
    std::printf("%-26s %8u %12.1f   budget 1000 ms, margin %.1f ms\n", "read proper (16 x 256 B)", baud, proper,
                1000 - proper);
    if (baud == 57600) margin57600 = 1000 - proper;
  }
  std::printf("whole-store read at 57600 fits its 1000 ms budget with %.1f ms to spare\n", margin57600);
  std::printf("ratio %.5f\n", worst);
  return 0;
}
