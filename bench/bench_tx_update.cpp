// The vendor-protocol update of product 6 (1 KB sectors) against its model
// answering at once: an image of 64 sectors of which 1 differs from the
// flash, and one of which all 64 differ. For each it reports the sectors
// written and the flash streams read (the update writes only what differs,
// reads the flash once before and once after), the modelled bus time of
// what went over the wire, and the CPU time next to it.
//
// Modelled bus time, at full speed: every control transfer takes a frame
// (1 ms); bulk packets of up to 64 bytes go 19 to a frame, OUT and IN alike.
// The driver's own pauses (100 ms after each run, 50 ms to let late reports
// come) are not bus time and are not counted.
//
// CPU time: the process's, for the update, minus that of the same transfers
// made bare through the same substitute and model in the same run (control
// requests that do nothing, the same bulk OUT transfers to a unit with no
// write open, the same number of flash streams captured and dropped): those
// are the simulated USB stack's and the model's thread hand-offs, which
// dominate. Both are printed. Each scenario first runs twice unmeasured:
// the first updates of a scenario run markedly slower (memory and caches
// touched for the first time), which is not the driver's steady cost. Last line: "ratio R", the worse of the two
// updates' driver CPU / modelled bus time (target R <= 0.01).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/bootloader_update.h"
#include "firmware/bulk_protocol.h"
#include "firmware/device_info.h"
#include "firmware_format.h"
#include "host/kxwbulk_host.h"
#include "kxdev/vendor_wheel.h"
#include "product_fit.h"
#include "transport/continuous_reader.h"
#include "transport/usb_requests.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kProduct = 6;
constexpr uint32_t kLoad = 0x2800;
constexpr size_t kSector = 0x400;
constexpr size_t kSectors = 64;
constexpr int kRuns = 5;
constexpr int kWarmUpRuns = 2;
constexpr double kPacketsPerFrame = 19;
constexpr char16_t kPath[] = u"\\??\\C:\\bench\\tx.fw";

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What one update put on the wire.
struct Wire {
  size_t controls = 0;
  size_t streams = 0;
  size_t sectorsWritten = 0;
  std::vector<size_t> outTransfers;  // bytes of each bulk OUT transfer
  size_t outPackets = 0;
  size_t inPackets = 0;

  double BusMs() const { return static_cast<double>(controls) + (outPackets + inPackets) / kPacketsPerFrame; }
};

Wire WireOf(kxdev::UsbWheel& wheel) {
  Wire w;
  for (const kxsim::UsbExchange& x : wheel.Port().Transcript()) {
    switch (x.kind) {
      case kxsim::UsbExchange::Kind::Setup:
        ++w.controls;
        w.streams += x.setup.bRequest == 71;
        break;
      case kxsim::UsbExchange::Kind::BulkOut:
        w.outTransfers.push_back(x.data.size());
        w.outPackets += (x.data.size() + 63) / 64;
        w.sectorsWritten += x.data.size() / kSector;
        break;
      case kxsim::UsbExchange::Kind::BulkIn:
        ++w.inPackets;
        break;
      default:
        break;
    }
  }
  return w;
}

struct Unit {
  kxwbulk::Host host;
  kxdev::PluggedDevice device = host.PlugProduct(kProduct);
  kxdev::VendorWheel* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
  WDFDEVICE wdf = nullptr;

  // The unit came up through its start, which prepared it (unlock included).
  Unit() {
    wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    model->SetAnswerLatency(0);
  }
};

// One update of the unit to `payload`; its CPU seconds and result.
struct Run {
  double cpu = 0;
  ULONG result = 0;
  Wire wire;
};

Run Update(Unit& u, const Bytes& payload) {
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(kProduct), payload);
  fields.version = 0x60;
  u.host.system.files.Put("\\??\\C:\\bench\\tx.fw", kxfw::MakeFirmwareFile(fields, payload, false));
  QB70_UPDATE_REQUEST request{};
  std::memcpy(request.Path, kPath, sizeof kPath);
  QB70_FIRMWARE_FILE file{};
  OpenFirmwareFileForRequester(&request, &file);
  u.model->Port().ClearTranscript();
  Run r;
  r.result = 0x400001;
  const double start = ProcessCpuSeconds();
  UpdateDeviceFirmware(u.wdf, &request, &file, 0, &r.result);
  r.cpu = ProcessCpuSeconds() - start;
  CloseFirmwareFile(&file);
  r.wire = WireOf(*u.model);
  return r;
}

// The same transfers made bare: CPU seconds.
double TimeBareTransfers(Unit& u, const Wire& w) {
  PFDO_DATA context = FdoGetData(u.wdf);
  const Bytes data(w.outTransfers.empty() ? 0 : *std::max_element(w.outTransfers.begin(), w.outTransfers.end()),
                   0x5A);
  const double start = ProcessCpuSeconds();
  for (size_t i = 0; i < w.controls - w.streams; ++i)  // a close: the unit has no write open
    FirmwareSendVendorRequest(u.wdf, 0, 1, 0, 0, 500, nullptr, 0);
  for (size_t bytes : w.outTransfers)
    FirmwareSendBulk(u.wdf, data.data(), static_cast<ULONG>(bytes), 5000, nullptr);
  const DEVICE_LAYOUT& layout = *context->BasicCaps.DeviceLayout;
  for (size_t i = 0; i < w.streams; ++i) {
    SetTargetedCapture(context, static_cast<LONG>(layout.CaptureCode), static_cast<LONG>(layout.CaptureCode2), 1);
    UCHAR extra[8] = {};
    FirmwareSendVendorRequest(u.wdf, 0, 71, 0, 0, 500, extra, sizeof extra);
    u.host.system.scheduler.Settle();
    SetTargetedCapture(context, 0, 0, 0);
    TransferAllFilledTargetedBulkBuffersToReadyList(u.wdf);
  }
  return ProcessCpuSeconds() - start;
}

struct Scenario {
  const char* name;
  size_t changed;  // sectors that differ from the flash, from the first on
};

}  // namespace

int main() {
  double worst = 0;
  for (const Scenario s : {Scenario{"1 of 64 sectors differs", 1}, Scenario{"all 64 sectors differ", kSectors}}) {
    std::vector<double> update, bare;
    Run last;
    for (int i = -kWarmUpRuns; i < kRuns; ++i) {
      Unit u;
      Bytes payload = u.model->ReadMemory(kLoad, kSectors * kSector);
      for (size_t k = 0; k < s.changed; ++k) payload[k * kSector + i + kWarmUpRuns] ^= 0xFF;
      last = Update(u, payload);
      if (last.result != 0x400001) std::printf("warning: update ended with result 0x%x\n", last.result);
      if (u.model->ReadMemory(kLoad, payload.size()) != payload) std::printf("warning: the flash differs\n");
      const double bareCpu = TimeBareTransfers(u, last.wire);
      if (i < 0) continue;  // warming up
      update.push_back(last.cpu);
      bare.push_back(bareCpu);
    }
    const double busMs = last.wire.BusMs();
    const double updateMs = Median(update) * 1e3, bareMs = Median(bare) * 1e3;
    const double driverMs = std::max(updateMs - bareMs, 0.0);
    std::printf("%s: %zu sectors written, %zu flash streams read\n", s.name, last.wire.sectorsWritten,
                last.wire.streams);
    std::printf("  wire: %zu control transfers, %zu bulk OUT packets, %zu bulk IN packets: %.1f ms of bus time\n",
                last.wire.controls, last.wire.outPackets, last.wire.inPackets, busMs);
    std::printf("  CPU (medians of %d): update %.2f ms, the same transfers bare %.2f ms, driver %.2f ms\n", kRuns,
                updateMs, bareMs, driverMs);
    std::printf("  driver CPU / bus time %.4f; update CPU / bus time %.4f\n", driverMs / busMs, updateMs / busMs);
    worst = std::max(worst, driverMs / busMs);
  }
  std::printf("ratio %.4f\n", worst);
  return 0;
}
