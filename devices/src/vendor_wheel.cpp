/*
 * Simulates a wheel whose firmware speaks vendor control requests. It keeps one DeviceMemory per
 * microcontroller, filled at construction with a factory image and the product's records. It
 * answers version, serial, unlock, memory-read and simulated-EEPROM requests and streams flash
 * contents back as bulk IN packets. Request is the entry point: it takes stall and answer faults,
 * runs Execute under mutex_, and sends any packets only after releasing it. Bulk OUT data goes
 * either to the display bridge or to the write opened by request 13. The accessors inspect or
 * change the same state under mutex_.
 */
#include "kxdev/vendor_wheel.h"

#include "kxfamily/protocol.h"

namespace kxdev {

namespace {

// The bmRequestType type and recipient every accepted request must carry: vendor type, device
// recipient.
constexpr uint8_t kVendorKind = 2;
constexpr uint8_t kToDevice = 0;

// The bRequest numbers Execute handles; any other number is refused with a stall.
constexpr uint8_t kFirmwareVersion = 2;
constexpr uint8_t kBootloaderVersion = 3;
constexpr uint8_t kSerialNumber = 9;
constexpr uint8_t kUnlock = 10;
constexpr uint8_t kReadMemory = 53;
constexpr uint8_t kReadSimulatedEeprom = 70;
constexpr uint8_t kMemoryPacket = 71;
constexpr uint8_t kSelectMcu = 79;
constexpr uint8_t kGetBulkMode = 80;
constexpr uint8_t kSetBulkMode = 81;
constexpr uint8_t kDfuRomIdentity = 94;
constexpr uint8_t kOpenWrite = 13;
constexpr uint8_t kCloseWrite = 1;
constexpr uint8_t kRestart = 0x24;

// Request 71 with these data asks for the extra area as well.
constexpr size_t kExtraAreaRequestBytes = 8;

// The lowest `bytes` bytes of value, least significant first; higher bits are dropped. For
// example, 0x0104A3F1 with 2 bytes gives F1 A3.
std::vector<uint8_t> LittleEndian(uint64_t value, size_t bytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

std::vector<uint8_t> BigEndian32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// Only the low 16 bits of value reach the host.
kxsim::UsbReply Word(uint32_t value) { return kxsim::UsbReply::Answer(LittleEndian(value, 2)); }

}  // namespace

VendorWheel::VendorWheel(UsbWheelShape shape, const VendorMap& map, const WheelValues& values,
                         std::vector<uint8_t> simulatedEeprom)
    : UsbWheel(std::move(shape)), map_(map), values_(values), simulatedEeprom_(std::move(simulatedEeprom)) {
  // Each microcontroller's flash space spans readLow through high plus the extra area.
  for (uint8_t mcu = 0; mcu < map.mcuCount; ++mcu) {
    const VendorFlash& f = map.flash[mcu];
    memory_[mcu].Add({"flash", f.readLow, f.high + f.extraBytes, 1, true, 0, 0, {}});
  }
  // A checksum the layout places outside the flash sits in a word of its own.
  if (map.checksumAddress != 0 && memory_[0].SpaceAt(map.checksumAddress) == nullptr)
    memory_[0].Add({"checksum", map.checksumAddress, map.checksumAddress + 3, 1, false, 0, 0, {}}, 0xFF);
  // Runs after every space is added, so the pattern and records land inside them.
  LoadFactoryContent();
  if (map.displayBridge) bridge_ = std::make_unique<DisplayBridge>(*this);
}

// Bootloader code, an application over the rest of the main flash (the
// extra area stays erased), and the records the firmware keeps in flash.
void VendorWheel::LoadFactoryContent() {
  for (uint8_t mcu = 0; mcu < map_.mcuCount; ++mcu) {
    const VendorFlash& f = map_.flash[mcu];
    MemorySpace& flash = *memory_[mcu].Space("flash");
    // The index i counts from readLow and stops at high. Bytes below writeLow get the bootloader
    // pattern 0x5A ^ (i*11), so i = 2 gives 0x4C. The rest get i*5 + mcu + 1, which differs
    // between microcontrollers.
    for (uint64_t i = 0; i + f.readLow <= f.high; ++i)
      flash.bytes[i] = i + f.readLow < f.writeLow ? static_cast<uint8_t>(0x5A ^ (i * 11))
                                                  : static_cast<uint8_t>(i * 5 + mcu + 1);
  }
  // The records go to microcontroller 0 only and overwrite the pattern, which is why they come
  // after it. An address of 0 skips that record.
  DeviceMemory& memory = memory_[0];
  // The firmware version is cut to 24 bits and stored as four little-endian bytes with a zero top
  // byte; the bootloader version is stored big-endian.
  if (map_.firmwareVersionLocation != 0)
    memory.Poke(map_.firmwareVersionLocation, LittleEndian(values_.firmwareVersion & 0xFFFFFF, 4));
  if (map_.bootloaderVersionAddress != 0)
    memory.Poke(map_.bootloaderVersionAddress, BigEndian32(values_.bootloaderVersion));
  if (map_.serialPlace == SerialPlace::Memory)
    memory.Poke(map_.serialLocation, SerialWords(static_cast<uint32_t>(values_.serial)));
  if (map_.checksumAddress != 0) memory.Poke(map_.checksumAddress, LittleEndian(values_.checksum, 4));
}

// The packet is the code (captureCode when code is 0), then the address. The address takes 2
// little-endian bytes, or 4 padded out to 8 when wideCaptureAddress is set. Next come
// captureDataSize bytes read from dataAddress, or from address when dataAddress is UINT32_MAX.
// Finally, optionally, the address's third byte. For example, narrow 0x012345 gives code, 45, 23,
// data, 01.
std::vector<uint8_t> VendorWheel::MemoryPacket(uint32_t address, uint8_t code, uint32_t dataAddress) {
  std::vector<uint8_t> packet = {code != 0 ? code : map_.captureCode};
  const std::vector<uint8_t> addressBytes = LittleEndian(address, map_.wideCaptureAddress ? 4 : 2);
  packet.insert(packet.end(), addressBytes.begin(), addressBytes.end());
  if (map_.wideCaptureAddress) packet.resize(8, 0);
  std::vector<uint8_t> data;
  memory_[selectedMcu_].Read(dataAddress != UINT32_MAX ? dataAddress : address, map_.captureDataSize, data,
                             kErasedFlashByte);
  packet.insert(packet.end(), data.begin(), data.end());
  if (map_.highAddressByte && !map_.wideCaptureAddress) packet.push_back(static_cast<uint8_t>(address >> 16));
  return packet;
}

// The whole flash of the selected microcontroller, packet after packet (the
// extra area too when asked), under the stream faults.
VendorWheel::Outcome VendorWheel::Stream(std::span<const uint8_t> dataOut) {
  Outcome outcome{kxsim::UsbReply::Accept(), {}};
  const VendorFlash& f = map_.flash[selectedMcu_];
  const uint64_t end = uint64_t{f.high} + (dataOut.size() >= kExtraAreaRequestBytes ? f.extraBytes : 0);
  const FlashWriteFaults::StreamPlan plan = writeFaults.OnStream();
  int index = 0;
  // Index counts skipped slots too, so a skip leaves a gap of captureDataSize rather than shifting
  // later packets. With readLow 0, high 0x3F and 16-byte packets, skip 1 drops address 16 and
  // repeat 2 sends address 32 twice.
  for (uint64_t address = f.readLow; address <= end; address += map_.captureDataSize, ++index) {
    if (index == plan.skip) continue;
    outcome.packets.push_back(MemoryPacket(static_cast<uint32_t>(address)));
    if (index == plan.repeat) outcome.packets.push_back(outcome.packets.back());
  }
  return outcome;
}

// A refusal is a stall with no packets. Callers hold mutex_.
VendorWheel::Outcome VendorWheel::Execute(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) {
  const Outcome refused{kxsim::UsbReply::Stalled(), {}};
  if (setup.Kind() != kVendorKind || setup.Recipient() != kToDevice) return refused;
  const bool in = setup.DeviceToHost();
  switch (setup.bRequest) {
    case kFirmwareVersion:
    case kBootloaderVersion: {
      if (!in || !map_.versionsByRequest || setup.wIndex >= map_.mcuCount) return refused;
      const bool firmware = setup.bRequest == kFirmwareVersion;
      // A wIndex of 0 means the first microcontroller; 1 means the second.
      const uint32_t version = setup.wIndex == 0
                                   ? (firmware ? values_.firmwareVersion : values_.bootloaderVersion)
                                   : (firmware ? values_.secondMcuFirmwareVersion : values_.secondMcuBootloaderVersion);
      return {Word(version), {}};
    }
    case kSerialNumber:
      // A serial of 0 counts as none. The answer carries serialLength little-endian bytes.
      if (!in || !map_.serialByRequest || values_.serial == 0) return refused;
      return {kxsim::UsbReply::Answer(LittleEndian(values_.serial, map_.serialLength)), {}};
    case kUnlock:
      if (!in || !map_.unlockHandshake) return refused;
      // Stays set until PowerCycle; OpenWrite refuses while it is unset on units with the
      // handshake.
      unlocked_ = true;
      return {Word(KX_UNLOCK_ANSWER), {}};
    case kReadMemory: {
      // wValue gives the low half and wIndex the high half, so wValue 0x2000 with wIndex 1 reads
      // 0x12000.
      const uint32_t address = setup.wValue | (uint32_t{setup.wIndex} << 16);
      std::vector<uint8_t> data;
      if (!in || address % map_.addressAlignment != 0 ||
          !memory_[selectedMcu_].Read(address, map_.memoryReadWidth, data))
        return refused;
      return {kxsim::UsbReply::Answer(std::move(data)), {}};
    }
    case kReadSimulatedEeprom: {
      // The last readable offset is size - 2, since each answer takes two bytes.
      const size_t at = setup.wValue;
      if (!in || !map_.simulatedEeprom || setup.wIndex != map_.simulatedEepromIndex ||
          at + 2 > simulatedEeprom_.size())
        return refused;
      return {kxsim::UsbReply::Answer({simulatedEeprom_[at], simulatedEeprom_[at + 1]}), {}};
    }
    case kMemoryPacket: {
      if (in) return refused;
      Outcome outcome{kxsim::UsbReply::Accept(), {}};
      // A nonzero wValue asks for one packet at the 16-bit address wIndex. wValue 0 with wIndex 0
      // asks for the whole stream; any other combination is refused.
      if (setup.wValue != 0) {
        outcome.packets.push_back(MemoryPacket(setup.wIndex));
        return outcome;
      }
      if (setup.wIndex != 0) return refused;
      return Stream(dataOut);
    }
    case kOpenWrite:
      return OpenWrite(setup, dataOut);
    case kCloseWrite:
      if (in) return refused;
      // Both closing and restarting end an open write; only the restart is counted.
      writeOpen_ = false;
      return {kxsim::UsbReply::Accept(), {}};
    case kRestart:
      if (in) return refused;
      writeOpen_ = false;
      ++restarts_;
      return {kxsim::UsbReply::Accept(), {}};
    case kSelectMcu:
      // Only units with two or more microcontrollers accept this. The choice applies to later
      // reads, packets and writes.
      if (in || setup.wIndex >= map_.mcuCount || map_.mcuCount < 2) return refused;
      selectedMcu_ = static_cast<uint8_t>(setup.wIndex);
      return {kxsim::UsbReply::Accept(), {}};
    case kGetBulkMode:
      if (!in || !map_.bulkModeSwitch) return refused;
      return {Word(bulkMode_), {}};
    case kSetBulkMode: {
      // Mode 0 bridges the display. Setting mode 1 sends a report of inMaxPacket bytes starting
      // with 1, even when the mode was already 1.
      if (in || !map_.bulkModeSwitch || setup.wValue > 1) return refused;
      bulkMode_ = setup.wValue;
      Outcome outcome{kxsim::UsbReply::Accept(), {}};
      if (bridge_ != nullptr) {
        bridge_->SetBridged(bulkMode_ == 0);
        if (bulkMode_ == 1) {
          std::vector<uint8_t> report(Shape().inMaxPacket, 0);
          report[0] = 1;
          outcome.packets.push_back(std::move(report));
        }
      }
      return outcome;
    }
    case kDfuRomIdentity:
      if (!in || !map_.dfuRomQuery) return refused;
      return {kxsim::UsbReply::Answer(LittleEndian(values_.dfuRomId, 4)), {}};
    default:
      return refused;
  }
}

// Bridge requests bypass faults and the hang state. A stall fault is taken before Execute, so the
// stalled command has no effect.
kxsim::UsbReply VendorWheel::Request(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) {
  if (bridge_ != nullptr && DisplayBridge::IsBridgeRequest(setup.bRequest)) return bridge_->Request(setup);
  if (faults.TakeStall()) return kxsim::UsbReply::Stalled();
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    if (hung_) return kxsim::UsbReply::NoAnswer();
    outcome = Execute(setup, dataOut);
  }
  // A refusal is returned as is and does not consume an answer fault.
  if (outcome.reply.kind == kxsim::UsbReply::Kind::Stall) return outcome.reply;  // refused: no answer to fault
  if (outcome.packets.empty()) return ReplyUnder(faults.TakeAnswerFault(), std::move(outcome.reply));
  // The echo width matches the address width MemoryPacket uses. AnswerLatency locks mutex_, so it
  // must be called outside the block above.
  SendAnswerPackets(*this, faults, std::move(outcome.packets), 1, map_.wideCaptureAddress ? 4 : 2, AnswerLatency());
  return outcome.reply;
}

kxsim::UsbReply VendorWheel::BulkData(std::span<const uint8_t> data) {
  // Only an envelope byte first, on a unit with a bridge, goes to the display; everything else is
  // write data.
  if (bridge_ != nullptr && !data.empty() && data[0] == kUartEnvelope) {
    bridge_->Envelope(data);
    return kxsim::UsbReply::Accept();
  }
  return TakeWriteData(data);
}

bool VendorWheel::Unlocked() {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

uint16_t VendorWheel::BulkMode() {
  std::lock_guard lock(mutex_);
  return bulkMode_;
}

void VendorWheel::SetBulkMode(uint16_t mode) {
  std::lock_guard lock(mutex_);
  bulkMode_ = mode;
  if (bridge_ != nullptr) bridge_->SetBridged(mode == 0);
}

uint8_t VendorWheel::SelectedMcu() {
  std::lock_guard lock(mutex_);
  return selectedMcu_;
}

std::vector<uint8_t> VendorWheel::ReadMemory(uint32_t address, size_t bytes, uint8_t mcu) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  if (mcu >= map_.mcuCount) return out;
  memory_[mcu].Read(address, bytes, out, kErasedFlashByte);
  return out;
}

void VendorWheel::WriteMemory(uint32_t address, std::span<const uint8_t> bytes, uint8_t mcu) {
  std::lock_guard lock(mutex_);
  if (mcu < map_.mcuCount) memory_[mcu].Poke(address, bytes);
}

// Rebuilds microcontroller 0's memory with a flash ending at high and keeps readLow through high;
// readLow 0x1000 and high 0x7FFF keep 0x7000 bytes. The extra area, any separate checksum space
// and the high address byte are dropped.
void VendorWheel::ShrinkFlash(uint32_t high) {
  std::lock_guard lock(mutex_);
  VendorFlash& f = map_.flash[0];
  std::vector<uint8_t> kept;
  memory_[0].Read(f.readLow, high - f.readLow + 1, kept, kErasedFlashByte);
  f.high = high;
  f.extraBytes = 0;
  map_.highAddressByte = false;
  memory_[0] = DeviceMemory();
  memory_[0].Add({"flash", f.readLow, f.high, 1, true, 0, 0, {}});
  memory_[0].Poke(f.readLow, kept);
}

// Resets only session state; memory, the restart count, latency and queued faults remain.
void VendorWheel::PowerCycle() {
  std::lock_guard lock(mutex_);
  hung_ = false;
  writeOpen_ = false;
  unlocked_ = false;
  selectedMcu_ = 0;
  bulkMode_ = 0;
  if (bridge_ != nullptr) bridge_->SetBridged(true);
}

void VendorWheel::SetAnswerLatency(kxsim::Ticks latency) {
  std::lock_guard lock(mutex_);
  answerLatency_ = latency;
}

kxsim::Ticks VendorWheel::AnswerLatency() {
  std::lock_guard lock(mutex_);
  return answerLatency_;
}

int VendorWheel::RestartCount() {
  std::lock_guard lock(mutex_);
  return restarts_;
}

bool VendorWheel::WriteOpen() {
  std::lock_guard lock(mutex_);
  return writeOpen_;
}

void VendorWheel::EraseFlash(uint8_t mcu) {
  std::lock_guard lock(mutex_);
  if (mcu >= map_.mcuCount) return;
  // Only writeLow through high is erased, so the bootloader and the extra area keep their bytes.
  memory_[mcu].Erase(map_.flash[mcu].writeLow, map_.flash[mcu].high);
}

}  // namespace kxdev
