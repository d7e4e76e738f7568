// The vendor-request firmware programming its own flash: the write opened by
// request 13, the data packets it programs, and their progress reports.
#include <algorithm>

#include "kxdev/vendor_wheel.h"

namespace kxdev {

bool VendorWheel::InFlash(uint32_t address) const {
  const VendorFlash& f = map_.flash[selectedMcu_];
  return address >= f.readLow && uint64_t{address} <= uint64_t{f.high} + f.extraBytes;
}

VendorWheel::Outcome VendorWheel::OpenWrite(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) {
  const uint32_t address = setup.wValue | uint32_t{setup.wIndex} << 16;
  const bool locked = map_.unlockHandshake && !unlocked_;
  if (setup.DeviceToHost() || !dataOut.empty() || locked || !InFlash(address))
    return {kxsim::UsbReply::Stalled(), {}};
  writeOpen_ = true;
  writeAddress_ = address;
  return {kxsim::UsbReply::Accept(), {}};
}

std::vector<uint8_t> VendorWheel::ProgramPacket(std::span<const uint8_t> packet,
                                                const FlashWriteFaults::PacketPlan& plan) {
  const VendorFlash& f = map_.flash[selectedMcu_];
  DeviceMemory& memory = memory_[selectedMcu_];
  const uint32_t start = writeAddress_;
  if (plan.program) {
    if ((start - f.readLow) % f.sectorSize == 0) memory.Erase(start, start + f.sectorSize - 1);
    memory.Program(start, packet);
  }
  writeAddress_ += static_cast<uint32_t>(packet.size());
  std::vector<uint8_t> report = MemoryPacket(start + map_.progressChunkSize, map_.progressCode, start);
  if (plan.corruptReport) report[map_.wideCaptureAddress ? 8 : 3] ^= 0xFF;
  return report;
}

// The data of one bulk OUT transfer, packet by packet. A unit that hangs or
// leaves the bus at a packet takes nothing from there on: the transfer never
// completes.
kxsim::UsbReply VendorWheel::TakeWriteData(std::span<const uint8_t> data) {
  if (faults.TakeStall()) return kxsim::UsbReply::Stalled();
  struct Report {
    std::vector<uint8_t> packet;
    kxsim::Ticks delay;
  };
  std::vector<Report> reports;
  bool stopped = false, leaves = false;
  {
    std::lock_guard lock(mutex_);
    if (hung_) return kxsim::UsbReply::NoAnswer();
    const size_t packetSize = Shape().outMaxPacket;
    for (size_t at = 0; writeOpen_ && at < data.size() && InFlash(writeAddress_); at += packetSize) {
      const FlashSessionFaults::Decision decision = sessionFaults.OnFlashBlock();
      using Kind = FlashSessionFaults::Decision::Kind;
      if (decision.kind == Kind::Hang || decision.kind == Kind::Disappear) {
        hung_ = stopped = true;
        leaves = decision.kind == Kind::Disappear;
        break;
      }
      const FlashWriteFaults::PacketPlan plan = writeFaults.OnWritePacket();
      std::vector<uint8_t> report = ProgramPacket(data.subspan(at, std::min(packetSize, data.size() - at)), plan);
      if (plan.report) reports.push_back({std::move(report), answerLatency_ + decision.delay});
    }
  }
  if (leaves) Port().Disconnect();
  const size_t echoWidth = map_.wideCaptureAddress ? 4 : 2;
  // Reports due at the same moment go out together, in order.
  for (size_t first = 0; first < reports.size();) {
    std::vector<std::vector<uint8_t>> run;
    size_t next = first;
    for (; next < reports.size() && reports[next].delay == reports[first].delay; ++next)
      run.push_back(std::move(reports[next].packet));
    SendAnswerPackets(*this, faults, std::move(run), 1, echoWidth, reports[first].delay);
    first = next;
  }
  return stopped ? kxsim::UsbReply::NoAnswer() : kxsim::UsbReply::Accept();
}

}  // namespace kxdev
