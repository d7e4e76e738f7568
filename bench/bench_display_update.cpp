// The display module's firmware update of the largest image the update
// takes (0xEF00 bytes, 239 blocks) against the bridge and chip models, at
// 115200 and at 57600 baud (the rate of the lowered passes). For each it
// reports the modelled time of the update (virtual time on the wire and in
// the chip: erase, blocks with their acknowledgements and 10 ms pauses, the
// version tag, the image check), the time the image's frames alone take on
// the UART at that rate, and the CPU time the calling thread spends (the
// driver, the platform substitute under it and the device's synchronous
// request handlers; the models' timed work runs on the scheduler's thread),
// as the median of several runs and their least.
// Last line: "ratio R", the worse median-CPU / modelled-time ratio of the two
// rates (target: R <= 0.01).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/detection.h"
#include "display/display_update.h"
#include "firmware/bootloader_update.h"
#include "firmware_format.h"
#include "host/kxwbulk_host.h"
#include "product_fit.h"

namespace {

constexpr int kRuns = 3;
constexpr size_t kImageBytes = 0xEF00;
constexpr size_t kBlockBytes = 256;
constexpr size_t kFrameOverhead = 8;  // envelope, start, command, length, CRC
constexpr const char* kPath = "\\??\\C:\\bench\\display.fw";

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(kImageBytes);
  uint32_t x = 0x2545F491;
  for (uint8_t& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  image.back() = 0x5A;  // nothing to trim: all of it is sent
  return image;
}

struct Figures {
  double modelledMs = 0;
  double cpuMs = 0;
  double cpuBestMs = 0;
  int failures = 0;
};

Figures MeasureAt(ULONG baud) {
  kxwbulk::Host host;
  kxdev::PluggedDevice device = host.PlugProduct(18);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "BTUpdateConnectSpeed", baud);
  const std::vector<uint8_t> image = Image();
  kxfw::HeaderFields fields = kxfw::DisplayFields(16);
  fields.version = 0x00310208;
  host.system.files.Put(kPath, kxfw::MakeFirmwareFile(fields, image, false));
  BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(wdf);

  Figures f;
  std::vector<double> modelled, cpu;
  kxsim::Scheduler& clock = host.system.scheduler;
  for (int run = 0; run < kRuns; ++run) {
    QB70_UPDATE_REQUEST request{};
    const char16_t path[] = u"\\??\\C:\\bench\\display.fw";
    std::memcpy(request.Path, path, sizeof path);
    QB70_FIRMWARE_FILE file{};
    OpenFirmwareFileForRequester(&request, &file);
    ULONG result = 0x400001;
    const kxsim::Ticks start = clock.Now();
    const double cpuStart = ThreadCpuMs();
    UpdateDeviceFirmware(wdf, &request, &file, 0, &result);
    cpu.push_back(ThreadCpuMs() - cpuStart);
    modelled.push_back(static_cast<double>(clock.Now() - start) / kxsim::kTicksPerMs);
    CloseFirmwareFile(&file);
    f.failures += result == 0x400001 ? 0 : 1;
  }
  f.modelledMs = Median(modelled);
  f.cpuMs = Median(cpu);
  f.cpuBestMs = *std::min_element(cpu.begin(), cpu.end());
  return f;
}

}  // namespace

int main() {
  std::printf("%8s %14s %14s %12s %12s %10s\n", "baud", "modelled ms", "frames ms", "cpu ms", "best cpu ms",
              "cpu/model");
  double worst = 0;
  for (ULONG baud : {115200u, 57600u}) {
    const Figures f = MeasureAt(baud);
    const size_t blocks = (kImageBytes + kBlockBytes - 1) / kBlockBytes;
    const double framesMs = (kImageBytes + blocks * kFrameOverhead) * 10.0 / baud * 1e3;
    const double ratio = f.cpuMs / f.modelledMs;
    std::printf("%8u %14.1f %14.1f %12.2f %12.2f %10.5f%s\n", baud, f.modelledMs, framesMs, f.cpuMs, f.cpuBestMs,
                ratio, f.failures != 0 ? "  (some updates failed)" : "");
    worst = std::max(worst, ratio);
  }
  std::printf("ratio %.5f\n", worst);
  return 0;
}
