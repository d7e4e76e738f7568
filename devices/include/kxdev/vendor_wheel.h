// The firmware of the products reached by vendor requests (the products of
// the vendor-request and streaming protocol, and the display product), as
// the device sees it.
//
// Requests (vendor type, to the device; any other request stalls, and so
// does a request the product does not implement or gets with the wrong
// direction or bad parameters):
//   2  IN   firmware version of microcontroller `index`, 16 bits
//   3  IN   bootloader version of microcontroller `index`, 16 bits
//   9  IN   serial number, `serialLength` bytes, little-endian
//   10 IN   unlock: answers KX_UNLOCK_ANSWER and unlocks updates
//   53 IN   memory at address value | index << 16, memoryReadWidth bytes
//   70 IN   simulated-EEPROM word at byte address `value`; `index` must be
//           the product's simulated-EEPROM index
//   71 OUT  value not 0: one memory packet of the address in `index` on the
//           bulk IN pipe; value 0, index 0: the whole flash as a stream of
//           memory packets, the extra area included when the request carries
//           8 data bytes
//   79 OUT  selects microcontroller `index` (product 23)
//   13 OUT  opens a flash write at value | index << 16 (see below)
//   1  OUT  closes the flash write
//   0x24 OUT restarts the firmware: a write in progress ends
//   80 IN   bulk mode, 16 bits; 81 OUT sets it to `value` (0 or 1)
//   94 IN   DFU ROM identity, 32 bits (product 24)
//   0x48 to 0x4D: the display module's UART bridge (display product; see
//           display_bridge.h), which also takes the bulk OUT packets that
//           begin with 0x40
// Two-byte answers are little-endian. Requests 53 and 71 read the memory of
// the selected microcontroller.
//
// On the display product, switching to bulk mode 1 takes the UART away from
// the bridge, and the wheel announces the mode with a MaxPacket-long bulk IN
// packet whose first byte is 1 (an answer, under the answer faults).
//
// Memory packet: the capture code; the address (16 bits, or 32 bits with
// the data from byte 8 on the products with wide addresses); the
// captureDataSize data bytes; address bits 16..23 on the products with a
// high address byte. Addresses that hold no memory read 0xFF in packets.
//
// Flash writes (the firmware programs its own flash): request 13 opens a
// write at an address of the selected microcontroller's flash (a unit with
// the unlock handshake refuses it until unlocked, and every unit refuses an
// address outside its flash). While a write is open, bulk OUT data are taken
// in packets of the OUT endpoint's size; each is programmed at the write
// address, which moves on by the packet, and answered (one frame later) by a
// progress report laid out like a memory packet: the progress code, the
// address progressChunkSize past the packet's start, and the
// captureDataSize bytes the flash holds from the packet's start once it is
// programmed. Erase rule: a packet that starts on an erase-sector boundary
// erases that sector first; other bytes are programmed over what the flash
// holds (the two ANDed), as flash cells are. Data beyond the flash, or with
// no write open, are taken and ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kxdev/answer_faults.h"
#include "kxdev/device_memory.h"
#include "kxdev/display_bridge.h"
#include "kxdev/flash_session_faults.h"
#include "kxdev/flash_write_faults.h"
#include "kxdev/product_maps.h"
#include "kxdev/usb_wheel.h"
#include "kxdev/wheel_values.h"

namespace kxdev {

class VendorWheel : public UsbWheel {
 public:
  VendorWheel(UsbWheelShape shape, const VendorMap& map, const WheelValues& values,
              std::vector<uint8_t> simulatedEeprom);

  // Fault switches of the answers (see answer_faults.h; progress reports
  // and stream packets are answers too), of the data packets of writes
  // (flash_session_faults.h: the unit hangs, answers late or leaves the bus
  // at a packet) and of writes and streams (flash_write_faults.h).
  AnswerFaults faults;
  FlashSessionFaults sessionFaults;
  FlashWriteFaults writeFaults;

  bool Unlocked();
  uint16_t BulkMode();
  void SetBulkMode(uint16_t mode);
  uint8_t SelectedMcu();

  // Memory of microcontroller `mcu` (byte addresses; bytes that no memory
  // holds read 0xFF). WriteMemory sets bytes as given, flash included.
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t bytes, uint8_t mcu = 0);
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes, uint8_t mcu = 0);
  // Erases the application flash (from the lowest writable address to the
  // top of the main flash; the extra area is kept).
  void EraseFlash(uint8_t mcu = 0);
  // The unit is a part with less flash than the product usually has: its
  // main flash ends at `high`, it has no extra area, and its packets carry
  // no high address byte. Content up to `high` is kept. For a test's
  // variant of a product, before the host talks to it.
  void ShrinkFlash(uint32_t high);
  // The unit loses power and starts again: a hang ends, a write in progress
  // is lost, the selection and the unlock are forgotten; memory stays.
  void PowerCycle();
  // Time from a request or a data packet to the packets it makes the unit
  // send (kAnswerLatency unless set; 0: they are queued before the transfer
  // that asked for them completes).
  void SetAnswerLatency(kxsim::Ticks latency);
  // Restart requests (0x24) taken; whether a write is open.
  int RestartCount();
  bool WriteOpen();

  const VendorMap& Map() const { return map_; }
  // The display module's UART bridge, on the product that has one (else null).
  DisplayBridge* Bridge() { return bridge_.get(); }

 protected:
  kxsim::UsbReply Request(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) override;
  kxsim::UsbReply BulkData(std::span<const uint8_t> data) override;

 private:
  // What a request does: its control reply, and the packets it sends on the
  // bulk IN pipe (each one answer of its own).
  struct Outcome {
    kxsim::UsbReply reply;
    std::vector<std::vector<uint8_t>> packets;
  };
  Outcome Execute(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut);
  // A packet of the memory-packet layout: `code`, `address` in the header,
  // captureDataSize bytes of the selected flash from `dataAddress`.
  std::vector<uint8_t> MemoryPacket(uint32_t address, uint8_t code = 0, uint32_t dataAddress = UINT32_MAX);
  Outcome Stream(std::span<const uint8_t> dataOut);
  void LoadFactoryContent();
  // Flash writes (vendor_wheel_writes.cpp).
  Outcome OpenWrite(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut);
  bool InFlash(uint32_t address) const;
  // Programs the packet at the write address and makes its report.
  std::vector<uint8_t> ProgramPacket(std::span<const uint8_t> packet, const FlashWriteFaults::PacketPlan& plan);
  kxsim::UsbReply TakeWriteData(std::span<const uint8_t> data);
  kxsim::Ticks AnswerLatency();

  VendorMap map_;  // changed only by ShrinkFlash
  const WheelValues values_;
  std::mutex mutex_;
  DeviceMemory memory_[2];
  std::vector<uint8_t> simulatedEeprom_;
  bool unlocked_ = false;
  uint16_t bulkMode_ = 0;
  uint8_t selectedMcu_ = 0;
  bool writeOpen_ = false;
  uint32_t writeAddress_ = 0;
  bool hung_ = false;  // takes nothing and says nothing until powered again
  int restarts_ = 0;
  kxsim::Ticks answerLatency_ = kAnswerLatency;
  std::unique_ptr<DisplayBridge> bridge_;
};

}  // namespace kxdev
