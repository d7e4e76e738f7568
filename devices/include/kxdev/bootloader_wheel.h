// The firmware of the products that speak the bootloader's bulk command
// protocol, as the device sees it.
//
// Every command is one packet on the bulk OUT pipe: 0xFF, the command code,
// two parameter bytes, data. Answers are packets of the product's packet size
// on the bulk IN pipe: acknowledgement, the command code, the echo (two bytes,
// little-endian), data.
//
// Running firmware and bootloader: the unit starts in its running firmware,
// which acknowledges with kApplicationAck. It answers enter (0x38, then it
// is in the bootloader), EEPROM writes (0x3A), reads (0x3C) and the
// bootloader version (0x3D); it ignores flash writes (0x39), exits (0x3B)
// and everything else. The bootloader acknowledges with kBootloaderAck,
// refuses what it cannot do with kRefusedAck, answers every 0xFF command but
// the exit, and leaves for the running firmware at an exit, which it never
// answers.
//
// Erase rule: flash is erase-then-program. Entering the bootloader arms an
// erase; the first flash block written after it erases the whole application
// flash (from the lowest writable address to the top) before it is
// programmed, and the first block written to the third space erases that
// space. So an update or an erase through the bootloader always writes into
// erased flash, reads never change flash, and a block written twice in one
// session holds the AND of the two. Erased flash reads 0xFF; the padding
// byte the host writes is programmed like any data.
//
// Product 4 keeps its flash as 24-bit words, two addresses each: three data
// bytes and a phantom byte that reads 0 and ignores writes. Its packets carry
// memory as it lies, phantom slots included; that is the interleaved layout.
//
// Power: the bootloader marks the application incomplete when it erases the
// flash and complete again when it is told to leave; a unit powered up with
// an incomplete application stays in its bootloader.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kxdev/answer_faults.h"
#include "kxdev/device_memory.h"
#include "kxdev/flash_session_faults.h"
#include "kxdev/product_maps.h"
#include "kxdev/usb_wheel.h"
#include "kxdev/wheel_values.h"

namespace kxdev {

inline constexpr uint8_t kBootloaderAck = 0x20;
inline constexpr uint8_t kApplicationAck = 0x06;
inline constexpr uint8_t kRefusedAck = 0x15;

class BootloaderWheel : public UsbWheel {
 public:
  BootloaderWheel(UsbWheelShape shape, const BootloaderMap& map, const WheelValues& values);

  // Fault switches of the answers (see answer_faults.h) and of a flash
  // session (see flash_session_faults.h).
  AnswerFaults faults;
  FlashSessionFaults flashFaults;

  bool InBootloader();
  // Puts the unit in its bootloader (arming the erase) or its firmware.
  void SetInBootloader(bool inBootloader);
  // Exit commands (0xFF 0x3B) received, in either state.
  int ExitCount();

  // Memory as the firmware addresses it (address units; see DeviceMemory).
  std::vector<uint8_t> ReadMemory(uint32_t address, size_t bytes);
  // Sets bytes as given, flash included (no erase needed).
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes);
  // Erases the application flash.
  void EraseFlash();
  // The unit loses power and starts again (in its bootloader when the
  // application is incomplete); a hang ends.
  void PowerCycle();
  // Whether the bootloader erased the application and was not told to leave since.
  bool ApplicationIncomplete();
  // Time from a command to its answer (kAnswerLatency unless set; 0: the
  // answer is queued before the command's transfer completes).
  void SetAnswerLatency(kxsim::Ticks latency);

  const BootloaderMap& Map() const { return map_; }

 protected:
  kxsim::UsbReply BulkData(std::span<const uint8_t> data) override;

 private:
  std::optional<std::vector<uint8_t>> Execute(std::span<const uint8_t> packet);
  std::vector<uint8_t> Answer(uint8_t ack, uint8_t code, uint16_t echo) const;
  std::optional<std::vector<uint8_t>> WriteFlashBlock(uint16_t address, std::span<const uint8_t> packet);
  std::vector<uint8_t> WriteEeprom(std::span<const uint8_t> packet);
  void LoadFactoryContent(const WheelValues& values);

  const BootloaderMap map_;
  const WheelValues values_;
  std::mutex mutex_;
  DeviceMemory memory_;
  bool inBootloader_ = false;
  bool flashErasePending_ = false;
  bool space3ErasePending_ = false;
  bool applicationIncomplete_ = false;
  bool hung_ = false;  // takes nothing and says nothing until powered again
  kxsim::Ticks answerLatency_ = kAnswerLatency;
  int exits_ = 0;
};

}  // namespace kxdev
