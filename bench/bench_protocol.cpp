// Commands per second through the bootloader protocol (FirmwareSendBulk and
// the answer slot inside the command frame) against a device that answers
// at once, next to the baseline in the same run: the same raw bulk write and
// answer hand-off without the protocol layer. Prints the figures and, last,
// "ratio R" (protocol time / baseline time).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "firmware/bulk_protocol.h"
#include "host/kxwbulk_host.h"
#include "transport/continuous_reader.h"

namespace {

constexpr int kCommands = 20000;
constexpr int kRepetitions = 5;
using Clock = std::chrono::steady_clock;

// A bootloader that acknowledges every packet at once, echoing its address.
class InstantBootloader : public kxdev::UsbWheel {
 public:
  using UsbWheel::UsbWheel;

 protected:
  kxsim::UsbReply BulkData(std::span<const uint8_t> packet) override {
    std::vector<uint8_t> answer(12, 0);
    answer[0] = 0x20;
    answer[2] = packet.size() > 2 ? packet[2] : 0;
    answer[3] = packet.size() > 3 ? packet[3] : 0;
    Send(std::move(answer));
    return kxsim::UsbReply::Accept();
  }
};

struct Timing {
  double protocol;
  double baseline;
};

Timing RunOnce() {
  kxwbulk::Host host;
  auto shape = kxwbulk::ShapeOfProduct(3);  // 12-byte packets, flash and EEPROM commands
  InstantBootloader wheel(shape);
  auto device = host.bus->Plug(kxwbulk::IdentityOfProduct(3), &wheel);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);

  UCHAR data[8] = {};
  ULONG read = 0, pad = 0;
  USHORT echo = 0;
  int acknowledged = 0;
  auto start = Clock::now();
  for (int i = 0; i < kCommands; ++i)
    acknowledged += NT_SUCCESS(ReadData(wdf, QB70_MEMORY_EEPROM, 0x8000, data, 8, FALSE, &read, &pad, &echo)) &&
                    read == 8 && echo == 0x8000;
  const double protocol = std::chrono::duration<double>(Clock::now() - start).count();

  UCHAR packet[12] = {0xFF, 0x3C, 0x00, 0x80};
  UCHAR answer[12];
  start = Clock::now();
  int answered = 0;
  for (int i = 0; i < kCommands; ++i) {
    ArmBulkAnswer(context);
    FirmwareSendBulk(wdf, packet, sizeof packet, 50, nullptr);
    answered += NT_SUCCESS(WaitForBulkAnswer(wdf, answer, sizeof answer, 250, nullptr)) && answer[0] == 0x20;
  }
  const double baseline = std::chrono::duration<double>(Clock::now() - start).count();
  host.bus->UnplugAll();
  if (acknowledged != kCommands || answered != kCommands)
    std::printf("warning: %d of %d commands acknowledged, %d of %d exchanges answered\n", acknowledged, kCommands,
                answered, kCommands);
  return {protocol, baseline};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::vector<double> protocol, baseline;
  for (int r = 0; r < kRepetitions; ++r) {
    const Timing t = RunOnce();
    protocol.push_back(t.protocol);
    baseline.push_back(t.baseline);
  }
  const double p = Median(protocol), b = Median(baseline);
  std::printf("%d commands, median of %d runs\n", kCommands, kRepetitions);
  std::printf("protocol (ReadData):          %8.2f ms, %8.0f commands/s\n", p * 1e3, kCommands / p);
  std::printf("baseline (write + answer):    %8.2f ms, %8.0f exchanges/s\n", b * 1e3, kCommands / b);
  std::printf("ratio %.2f\n", p / b);
  return 0;
}
