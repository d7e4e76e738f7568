/*
 * Simulates a USB wheel with a bootloader that takes command packets starting with kCommandMark.
 * The commands enter or leave the bootloader, write flash blocks and EEPROM, read memory and
 * report a version. The constructor maps flash, EEPROM and an optional third space into
 * DeviceMemory and fills them with factory content. BulkData is the entry for host packets: it
 * uses up injected stalls, asks flashFaults about flash writes, runs Execute under the mutex, and
 * sends the answer after releasing the lock, with the 16-bit echo at bytes 2–3. Entering the
 * bootloader arms an erase of each writable region before its first block, and PowerCycle uses the
 * resulting applicationIncomplete_ flag to choose the mode the wheel wakes in.
 */
#include "kxdev/bootloader_wheel.h"

#include <algorithm>
#include <utility>

namespace kxdev {

namespace {

constexpr uint8_t kCommandMark = 0xFF;
constexpr uint8_t kEnter = 0x38;
constexpr uint8_t kWriteFlash = 0x39;
constexpr uint8_t kWriteEeprom = 0x3A;
constexpr uint8_t kExit = 0x3B;
constexpr uint8_t kRead = 0x3C;
constexpr uint8_t kVersion = 0x3D;
constexpr size_t kDataOffset = 4;

// Bytes of `value` laid out as flash words of `data` bytes and `pad` phantom
// bytes (no phantom after the last word's data).
std::vector<uint8_t> AsWords(std::vector<uint8_t> value, uint8_t data, uint8_t pad) {
  // With no padding the bytes are returned as they are; with data 2 and pad 1, {a,b,c,d} becomes
  // {a,b,0,c,d}.
  if (pad == 0) return value;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0 && i % data == 0) out.insert(out.end(), pad, 0);
    out.push_back(value[i]);
  }
  return out;
}

std::vector<uint8_t> LittleEndian(uint64_t value, size_t bytes) {
  std::vector<uint8_t> out;
  // Least significant byte first, so LittleEndian(0x0A0B0C, 3) gives 0C 0B 0A.
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

}  // namespace

BootloaderWheel::BootloaderWheel(UsbWheelShape shape, const BootloaderMap& map, const WheelValues& values)
    : UsbWheel(std::move(shape)), map_(map), values_(values) {
  // Only flash uses the word layout with phantom bytes. EEPROM starts filled with 0xFF. The third
  // space is mapped only when space3High is non-zero.
  memory_.Add({"flash", 0, map.flashHigh, map.flashUnit, true, map.wordData, map.wordPad, {}});
  memory_.Add({"eeprom", map.eepromLow, map.eepromHigh, map.eepromUnit, false, 0, 0, {}}, 0xFF);
  if (map.space3High != 0) memory_.Add({"space3", map.space3Low, map.space3High, 1, true, 0, 0, {}});
  LoadFactoryContent(values);
}

// What a unit holds when it leaves the factory: bootloader code, an
// application written through the bootloader, and the EEPROM records.
void BootloaderWheel::LoadFactoryContent(const WheelValues& values) {
  MemorySpace& flash = *memory_.Space("flash");
  // flashWriteLow is in address units, so it is scaled by flashUnit to find the first application
  // byte index.
  const uint64_t applicationStart = uint64_t{map_.flashWriteLow} * map_.flashUnit;
  for (uint64_t i = 0; i < flash.bytes.size(); ++i) {
    if (flash.IsPhantom(i)) continue;
    // Bytes below the application start get the bootloader pattern and the rest get the
    // application pattern; phantom bytes stay zero.
    flash.bytes[i] = i < applicationStart ? static_cast<uint8_t>(0xA5 ^ (i * 13)) : static_cast<uint8_t>(i * 7 + 3);
  }
  // The version is stored high byte first unless the map asks for little-endian order.
  const uint16_t version = static_cast<uint16_t>(values.firmwareVersion);
  std::vector<uint8_t> versionBytes = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  if (map_.firmwareVersionLittleEndian) std::swap(versionBytes[0], versionBytes[1]);
  memory_.Poke(map_.firmwareVersionAddress, versionBytes);
  // The checksum takes three bytes and the serial four, both spread over flash words so that
  // padding bytes are skipped.
  memory_.Poke(map_.checksumAddress, AsWords(LittleEndian(values.checksum, 3), map_.wordData, map_.wordPad));
  memory_.Poke(map_.serialAddress, AsWords(LittleEndian(values.serial, 4), map_.wordData, map_.wordPad));
}

std::vector<uint8_t> BootloaderWheel::Answer(uint8_t ack, uint8_t code, uint16_t echo) const {
  // Every answer is a full packetSize buffer: ack, command code, then the echo low byte first at
  // bytes 2–3, which is where SendAnswerPacket's WrongEcho fault looks.
  std::vector<uint8_t> answer(map_.packetSize, 0);
  answer[0] = ack;
  answer[1] = code;
  answer[2] = static_cast<uint8_t>(echo & 0xFF);
  answer[3] = static_cast<uint8_t>(echo >> 8);
  return answer;
}

std::optional<std::vector<uint8_t>> BootloaderWheel::WriteFlashBlock(uint16_t address, std::span<const uint8_t> packet) {
  MemorySpace* space = memory_.SpaceAt(address);
  // Flash below flashWriteLow holds the bootloader and refuses writes; space3 accepts writes
  // anywhere within its range.
  const bool inFlash = space != nullptr && space->name == "flash" && address >= map_.flashWriteLow;
  const bool inSpace3 = space != nullptr && space->name == "space3";
  const uint16_t alignMask = inSpace3 ? map_.space3AlignMask : map_.flashAlignMask;
  // A refusal still echoes the address. A block must be aligned to its region's mask, and the
  // packet must carry a whole flashBlock after the 4-byte header.
  if ((!inFlash && !inSpace3) || (address & alignMask) != 0 || packet.size() < kDataOffset + map_.flashBlock)
    return Answer(kRefusedAck, kWriteFlash, address);
  // The pending flag belongs to the region being written, so the first block after Enter erases
  // only that region.
  bool& erasePending = inSpace3 ? space3ErasePending_ : flashErasePending_;
  if (erasePending) {
    // The erase covers the whole writable range of the region, and then the flag is cleared so
    // later blocks program on top of earlier ones.
    memory_.Erase(inSpace3 ? map_.space3Low : map_.flashWriteLow, space->high);
    erasePending = false;
    // Erasing the application marks it incomplete until kExit, so a power cycle in between brings
    // the wheel back in the bootloader.
    if (!inSpace3) applicationIncomplete_ = true;
  }
  // Program ANDs into flash, so a block only takes effect fully on bytes that were erased.
  memory_.Program(address, packet.subspan(kDataOffset, map_.flashBlock));
  return Answer(kBootloaderAck, kWriteFlash, address);
}

// The EEPROM is addressed by the low byte of the address within its page;
// the count is in address units.
std::vector<uint8_t> BootloaderWheel::WriteEeprom(std::span<const uint8_t> packet) {
  const uint8_t ack = inBootloader_ ? kBootloaderAck : kApplicationAck;
  // Only the low address byte comes from the packet and the page comes from eepromLow; for
  // example, eepromLow 0x1200 and low 0x34 give address 0x1234.
  const uint8_t low = packet[2];
  const uint32_t address = (map_.eepromLow & 0xFF00u) | low;
  // The count is in address units; eepromUnit converts it to the number of data bytes the packet
  // must carry.
  const uint32_t count = packet[3];
  const size_t bytes = size_t{count} * map_.eepromUnit;
  // A zero count passes the range check and writes nothing. With eepromHigh 0x12FF, a count of 3
  // at 0x12FE ends at 0x1300 and is refused.
  if (address < map_.eepromLow || (count > 0 && address + count - 1 > map_.eepromHigh) ||
      packet.size() < kDataOffset + bytes)
    return Answer(kRefusedAck, kWriteEeprom, low);
  memory_.Program(address, packet.subspan(kDataOffset, bytes));
  return Answer(ack, kWriteEeprom, low);
}

std::optional<std::vector<uint8_t>> BootloaderWheel::Execute(std::span<const uint8_t> packet) {
  // nullopt means the packet gets no answer at all.
  if (packet.size() < kDataOffset || packet[0] != kCommandMark) return std::nullopt;  // not a command
  const uint8_t code = packet[1];
  // The address is little-endian in bytes 2–3.
  const uint16_t address = static_cast<uint16_t>(packet[2] | (packet[3] << 8));
  // The ack byte tells the host whether the bootloader or the application answered.
  const uint8_t ack = inBootloader_ ? kBootloaderAck : kApplicationAck;
  switch (code) {
    case kEnter:
      inBootloader_ = true;
      // Entering arms the erase for both writable regions.
      flashErasePending_ = space3ErasePending_ = true;
      return Answer(ack, code, 0);
    case kExit:
      ++exits_;
      inBootloader_ = false;
      applicationIncomplete_ = false;
      // Exit gives no answer.
      return std::nullopt;
    case kVersion: {
      std::vector<uint8_t> answer = Answer(ack, code, 0);
      // The bootloader version goes at byte 4, and the identity word, when reported, goes
      // little-endian at bytes 6–7.
      answer[4] = static_cast<uint8_t>(values_.bootloaderVersion);
      if (map_.reportsIdentity) {
        answer[6] = static_cast<uint8_t>(values_.identityWord & 0xFF);
        answer[7] = static_cast<uint8_t>(values_.identityWord >> 8);
      }
      return answer;
    }
    case kRead: {
      std::vector<uint8_t> answer = Answer(ack, code, address);
      std::vector<uint8_t> data;
      // The answer is filled after its header straight from memory, using Read's default value for
      // unmapped addresses.
      memory_.Read(address, map_.packetSize - kDataOffset, data);
      std::copy(data.begin(), data.end(), answer.begin() + kDataOffset);
      return answer;
    }
    case kWriteEeprom:
      return WriteEeprom(packet);
    case kWriteFlash:
      // Outside the bootloader, flash writes are ignored without an answer, while EEPROM writes
      // are still served with the application ack.
      if (!inBootloader_) return std::nullopt;
      return WriteFlashBlock(address, packet);
    default:
      // Unknown codes are refused in the bootloader and ignored in the application.
      if (!inBootloader_) return std::nullopt;
      return Answer(kRefusedAck, code, address);
  }
}

kxsim::UsbReply BootloaderWheel::BulkData(std::span<const uint8_t> data) {
  // A stall is checked before the lock and before the command is looked at, so it uses up one
  // stall whatever the packet holds.
  if (faults.TakeStall()) return kxsim::UsbReply::Stalled();
  std::optional<std::vector<uint8_t>> answer;
  kxsim::Ticks latency = 0;
  bool leaves = false;
  {
    std::lock_guard lock(mutex_);
    // A hung wheel accepts packets but neither runs nor answers them until PowerCycle.
    if (hung_) return kxsim::UsbReply::Accept();
    FlashSessionFaults::Decision decision;
    // Only flash-write commands in the bootloader consult flashFaults; every other packet keeps a
    // default decision.
    if (inBootloader_ && data.size() >= 2 && data[0] == kCommandMark && data[1] == kWriteFlash)
      decision = flashFaults.OnFlashBlock();
    using Kind = FlashSessionFaults::Decision::Kind;
    // Disappear hangs the wheel as well and also disconnects its port below.
    hung_ = decision.kind == Kind::Hang || decision.kind == Kind::Disappear;
    leaves = decision.kind == Kind::Disappear;
    if (!hung_) answer = Execute(data);
    // The decision's delay is added to the wheel's set answer latency.
    latency = answerLatency_ + decision.delay;
  }
  // The disconnect and the send happen after the mutex is released.
  if (leaves) Port().Disconnect();
  if (answer) SendAnswerPacket(*this, faults, std::move(*answer), 2, 2, latency);
  return kxsim::UsbReply::Accept();
}

bool BootloaderWheel::InBootloader() {
  std::lock_guard lock(mutex_);
  return inBootloader_;
}

void BootloaderWheel::SetInBootloader(bool inBootloader) {
  std::lock_guard lock(mutex_);
  inBootloader_ = inBootloader;
  // Switching into the bootloader re-arms both erases, just as kEnter does.
  if (inBootloader) flashErasePending_ = space3ErasePending_ = true;
}

int BootloaderWheel::ExitCount() {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<uint8_t> BootloaderWheel::ReadMemory(uint32_t address, size_t bytes) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  memory_.Read(address, bytes, out);
  return out;
}

void BootloaderWheel::WriteMemory(uint32_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  memory_.Poke(address, bytes);
}

void BootloaderWheel::PowerCycle() {
  std::lock_guard lock(mutex_);
  hung_ = false;
  // After power returns, the wheel stays in the bootloader only if an application erase was never
  // followed by kExit, and in that case both erases are armed again.
  inBootloader_ = applicationIncomplete_;
  flashErasePending_ = space3ErasePending_ = inBootloader_;
}

bool BootloaderWheel::ApplicationIncomplete() {
  std::lock_guard lock(mutex_);
  return applicationIncomplete_;
}

void BootloaderWheel::SetAnswerLatency(kxsim::Ticks latency) {
  std::lock_guard lock(mutex_);
  answerLatency_ = latency;
}

void BootloaderWheel::EraseFlash() {
  std::lock_guard lock(mutex_);
  // Only the application range is erased, so the bootloader bytes below flashWriteLow survive.
  memory_.Erase(map_.flashWriteLow, map_.flashHigh);
}

}  // namespace kxdev
