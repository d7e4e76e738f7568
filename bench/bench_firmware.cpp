// Firmware files and updates, each next to a baseline of the same run:
//  (1) deciphering a 1 MiB enciphered file (DecryptFirmwareData) next to a
//      memcpy of the same bytes; target: at least 1/4 of memcpy's throughput;
//  (2) a full update of the largest bootloader product (product 4, 9216
//      blocks) against its device model answering at once: the driver's CPU
//      time next to the bus time the update takes at one round trip per
//      command (the model's answer latency of one frame); target: under 1 %.
//      The driver's CPU time is the process's CPU time for the update minus
//      that of as many bare command exchanges (arm the answer slot, send the
//      packet, wait for the answer through the continuous reader) measured
//      in the same run: those exchanges are the simulated USB stack's and the
//      device model's work, which dominates here (thread hand-offs); the
//      update's total is printed too.
// Prints the figures and, last, "ratio R": the worse of the two figures as
// measured / target (1.0 or less meets both).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "firmware/bootloader_update.h"
#include "firmware/bulk_protocol.h"
#include "firmware_format.h"
#include "host/kxwbulk_host.h"
#include "kxdev/bootloader_wheel.h"
#include "product_fit.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  uint32_t x = 0x12345678;
  for (uint8_t& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

// (1) Deciphering against memcpy, medians of `runs` each, in seconds.
struct CipherTiming {
  double decipher;
  double copy;
};

CipherTiming TimeDeciphering(WDFDEVICE device, int runs) {
  kxfw::HeaderFields fields;
  fields.cipherA = 0x01020304;
  fields.cipherB = 0x0A0B0C0D;
  const Bytes enciphered = kxfw::MakeFirmwareFile(fields, Pattern(1 << 20), true);
  const Bytes plain = kxfw::MakeFirmwareFile(fields, Pattern(1 << 20), false);
  Bytes work(enciphered.size()), copy(enciphered.size());
  std::vector<double> decipher, memcpyTimes;
  for (int r = 0; r < runs; ++r) {
    std::memcpy(work.data(), enciphered.data(), enciphered.size());
    ULONG result = 0;
    auto start = Clock::now();
    const NTSTATUS status = DecryptFirmwareData(device, work.data(), static_cast<ULONG>(work.size()), &result);
    decipher.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != STATUS_SUCCESS || work != plain) std::printf("warning: deciphering run %d went wrong\n", r);

    start = Clock::now();
    std::memcpy(copy.data(), enciphered.data(), enciphered.size());
    memcpyTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (copy[r % copy.size()] != enciphered[r % copy.size()]) std::printf("warning: copy went wrong\n");
  }
  return {Median(decipher), Median(memcpyTimes)};
}

// (2) One full update of product 4; CPU seconds and the commands it sent.
struct UpdateTiming {
  double cpu;
  size_t commands;
  ULONG result;
};

UpdateTiming TimeUpdate(kxwbulk::Host& host, kxdev::PluggedDevice& device) {
  auto* model = dynamic_cast<kxdev::BootloaderWheel*>(host.Wheel(device));
  model->SetAnswerLatency(0);
  const kxfw::ProductInfo product = kxfw::ProductOf(4);
  const Bytes payload = Pattern(static_cast<size_t>(product.flash.WritableBytes()));
  host.system.files.Put("\\??\\C:\\bench\\p4.fw", kxfw::MakeFirmwareFile(kxfw::DefaultFields(product, payload), payload, false));
  QB70_UPDATE_REQUEST request{};
  const char16_t path[] = u"\\??\\C:\\bench\\p4.fw";
  std::memcpy(request.Path, path, sizeof path);
  QB70_FIRMWARE_FILE file{};
  OpenFirmwareFileForRequester(&request, &file);
  model->Port().ClearTranscript();
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  ULONG result = 0;
  const double start = ProcessCpuSeconds();
  UpdateDeviceFirmware(wdf, &request, &file, 0, &result);
  const double cpu = ProcessCpuSeconds() - start;
  CloseFirmwareFile(&file);
  size_t commands = 0;
  for (const kxsim::UsbExchange& x : model->Port().Transcript())
    commands += x.kind == kxsim::UsbExchange::Kind::BulkOut && x.data.size() > 1 && x.data[1] != 0x3B;
  return {cpu, commands, result};
}

// As many bare exchanges as the update made, through the same transport and
// model: CPU seconds.
double TimeExchanges(kxwbulk::Host& host, kxdev::PluggedDevice& device, size_t count) {
  auto* model = dynamic_cast<kxdev::BootloaderWheel*>(host.Wheel(device));
  model->SetAnswerLatency(0);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  const UCHAR packet[12] = {0xFF, 0x3C, 0x00, 0x14};  // a read: answered in and out of the bootloader
  UCHAR answer[12];
  size_t answered = 0;
  const double start = ProcessCpuSeconds();
  for (size_t i = 0; i < count; ++i) {
    ArmBulkAnswer(context);
    FirmwareSendBulk(wdf, packet, sizeof packet, 50, nullptr);
    answered += NT_SUCCESS(WaitForBulkAnswer(wdf, answer, sizeof answer, 250, nullptr));
  }
  const double cpu = ProcessCpuSeconds() - start;
  if (answered != count) std::printf("warning: %zu of %zu exchanges answered\n", answered, count);
  return cpu;
}

}  // namespace

int main() {
  kxwbulk::Host host;
  kxdev::PluggedDevice device = host.PlugProduct(4);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);

  const CipherTiming cipher = TimeDeciphering(wdf, 31);
  const double mib = 1.0;
  std::printf("deciphering 1 MiB:  %8.1f us  %8.0f MiB/s (median of 31)\n", cipher.decipher * 1e6,
              mib / cipher.decipher);
  std::printf("memcpy of 1 MiB:    %8.1f us  %8.0f MiB/s (median of 31)\n", cipher.copy * 1e6, mib / cipher.copy);
  const double cipherMeasured = cipher.copy / cipher.decipher;  // fraction of memcpy's throughput
  const double cipherTarget = 0.25;
  std::printf("deciphering runs at %.3f of memcpy's throughput (target at least %.2f)\n", cipherMeasured,
              cipherTarget);

  std::vector<double> updateCpu, exchangeCpu;
  UpdateTiming update{};
  for (int r = 0; r < 5; ++r) {
    update = TimeUpdate(host, device);
    if (update.result != 0) std::printf("warning: update %d ended with result %u\n", r, update.result);
    updateCpu.push_back(update.cpu);
    exchangeCpu.push_back(TimeExchanges(host, device, update.commands));
  }
  const double busSeconds = static_cast<double>(update.commands) * 1e-3;  // one 1 ms round trip per command
  const double updateSeconds = Median(updateCpu), exchangeSeconds = Median(exchangeCpu);
  const double driverSeconds = std::max(updateSeconds - exchangeSeconds, 0.0);
  const double updateMeasured = driverSeconds / busSeconds;
  const double updateTarget = 0.01;
  std::printf("update of product 4: %zu answered commands, bus time %.3f s at 1 ms each\n", update.commands,
              busSeconds);
  std::printf("update CPU time:     %.1f ms in all, %.1f ms for as many bare exchanges (medians of 5)\n",
              updateSeconds * 1e3, exchangeSeconds * 1e3);
  std::printf("driver CPU time:     %.1f ms, %.2f %% of the bus time (target under %.0f %%); in all %.2f %%\n",
              driverSeconds * 1e3, updateMeasured * 100, updateTarget * 100, updateSeconds / busSeconds * 100);

  host.bus->UnplugAll();
  const double ratio = std::max(cipherTarget / cipherMeasured, updateMeasured / updateTarget);
  std::printf("ratio %.2f\n", ratio);
  return 0;
}
