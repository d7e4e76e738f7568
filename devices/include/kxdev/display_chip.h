// The display module's BLE chip as its ROM loader behaves on the UART.
//
// Reset and boot: while its reset line is held the chip does nothing; once
// released it boots (kChipBootTime) into its ROM loader, which listens at its
// power-on divisor 0x680B: 9600 baud with a 16 MHz UART clock, 19200 with a
// 32 MHz one. The loader answers the handshake byte 0x33 with 0x01 within
// kHandshakeWindow of the boot; otherwise the chip starts its application,
// which does not speak the loader protocol.
//
// After the handshake the loader takes command frames: 0x71, command, 24-bit
// little-endian payload length, payload, CRC-16/XMODEM (polynomial 0x1021,
// initial 0) of command, length and payload, little-endian. A frame whose CRC
// is wrong, whose length is beyond kMaxFramePayload, or that stops for longer
// than kInterByteTimeout gets no answer. A bad command gets the negative
// acknowledgement kChipNak. Outside a frame a 0x33 is answered with 0x01
// again; other stray bytes are ignored.
//
// Commands (payload values little-endian 32-bit unless said otherwise):
//   0x34 divisor  ack 0x01 at the old rate, then the UART runs at
//                 clock / (16 * (divisor >> 8 + (divisor & 0xFF) / 64))
//   0x36/37/38    ack, then a response frame with a 4-byte value (chip id,
//                 loader version, flash size)
//   0x39 mode     ack (program mode word, kept)
//   0x3B address  ack; the flash pointer moves to `address`
//   0x42 count    ack, erases `count` 4 KiB sectors from the (sector-aligned)
//                 pointer, then 0x03
//   0x45 data     4..256 bytes, a multiple of 4: ack, programs them at the
//                 pointer (flash bits only go from 1 to 0: programming
//                 without an erase ANDs), pointer moves on, then 0x03
//   0x46 count    ack, then a response frame 0x71 0x46 count(24-bit) data CRC
//                 with `count` bytes from the pointer; pointer moves on
// The loader's settings for loading an application, each answered by ack,
// then 0x03 (a payload of the wrong size gets kChipNak):
//   0x35 hz       the clock the loader times its flash work by
//   0x3A 8 bytes  the serial flash's instruction codes (read status, write
//                 enable, 4 KiB sector erase, 32 KiB block erase, chip erase,
//                 deep power-down, release from it, write status)
//   0x3C length   length of the application image
//   0x3E crc      its CRC-16/XMODEM (a word below 0x10000)
//   0x40 address  where the application starts in flash
//   0x4B word     a session word; 0x4C word, 0x4D word: memory-map words
// and the two that end the loading:
//   0x47          checks `length` flash bytes from `address` against `crc`;
//                 when they match the image becomes the boot record: ack,
//                 0x03; otherwise (or with no length given) ack, then
//                 kChipCheckFailed
//   0x4A          ack; the loader hands over to the application of the boot
//                 record and stops speaking the loader protocol (with no
//                 boot record it stays in the loader)
// The settings live in the loader's RAM: a reset forgets them. The boot
// record is kept in the chip's configuration flash, outside the array below:
// it survives resets, and erasing any sector it covers clears it.
// Flash: 64 KiB; the NVDS is its first 4 KiB sector, the application from
// 0x1000.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kxdev/display_transcript.h"
#include "kxdev/uart_line.h"
#include "kxsim/scheduler.h"

namespace kxdev {

inline constexpr size_t kChipFlashBytes = 0x10000;
inline constexpr size_t kChipSectorBytes = 0x1000;
inline constexpr size_t kNvdsBytes = 0x1000;
inline constexpr uint32_t kPowerOnDivisor = 0x680B;
inline constexpr uint8_t kChipNak = 0x02;
inline constexpr uint8_t kChipWriteFailed = 0x04;  // after the ack of a failed program
inline constexpr uint8_t kChipCheckFailed = 0x05;  // after the ack of 0x47 when the image does not match
inline constexpr size_t kChipReceiveFifo = 64;     // frame bytes the loader takes in one burst at full speed
inline constexpr size_t kMaxFramePayload = 0x1000;
inline constexpr kxsim::Ticks kChipBootTime = kxsim::Ms(2);
inline constexpr kxsim::Ticks kHandshakeWindow = kxsim::Ms(400);
inline constexpr kxsim::Ticks kInterByteTimeout = kxsim::Ms(50);
inline constexpr kxsim::Ticks kCommandTime = 500;      // 50 us to decode and act
inline constexpr kxsim::Ticks kProgramWordTime = 200;  // 20 us per 32-bit word
inline constexpr kxsim::Ticks kEraseSectorTime = kxsim::Ms(25);

struct DisplayChipConfig {
  uint32_t clockMHz = 16;
  uint16_t firmwareVersion = 0x0207;
  uint16_t firmwareBuild = 0x0031;
  std::array<uint8_t, 6> bdAddress = {0x3C, 0x5A, 0x11, 0x0E, 0x08, 0x00};
};

// The NVDS as the module leaves the factory: a 4-byte header ("NVDS"), then
// tagged records (tag, status 0x06, 16-bit length, data padded with 0xFF to
// 4 bytes): 1 BD address, 2 sleep-clock drift, 3 to 5 wake-up times, 7
// manufacturer data (status 0x07), 11 to 19 radio and advertising settings,
// 100 firmware version and build; 0xFF up to the end.
std::vector<uint8_t> FactoryNvdsImage(const DisplayChipConfig& config);

// CRC-16/XMODEM as the chip computes it (bit by bit).
uint16_t ChipCrc16(const uint8_t* bytes, size_t count);

// Fault switches of the chip; they outlive the chip they apply to (a module
// refitted keeps them).
class DisplayChipFaults {
 public:
  // Every answer comes `extra` later.
  void SetSlow(kxsim::Ticks extra);
  // The chip receives but never sends a byte.
  void SetSilent(bool silent);
  // The `n`th good frame from now resets the chip instead of being carried out.
  void ResetAtFrame(int n);
  // The next `count` program commands (0x45) fail: nothing is programmed and
  // the ack is followed by kChipWriteFailed.
  void FailWrites(int count);
  // Program commands whose block covers flash `address` fail the next
  // `count` times (negative: every time): the ack is followed by
  // kChipWriteFailed, and the program, cut short, leaves the block's first
  // word at 0x00 and the rest as it was.
  void FailWritesCovering(uint32_t address, int count);
  // While the chip's UART runs faster than `baud` (0: no limit; within 2% of
  // it counts as the same rate), a frame
  // longer than kChipReceiveFifo bytes overruns the loader's receive FIFO:
  // it arrives damaged and gets no answer. Short frames pass.
  void OverrunLongFramesAbove(double baud);
  // The next `count` good frames of `command` (only those whose payload is
  // the 32-bit `word`, when given) are refused with kChipNak instead of being
  // carried out (negative count: every one).
  void RefuseCommand(uint8_t command, int count, std::optional<uint32_t> word = std::nullopt);
  void Clear();

  kxsim::Ticks Slow();
  bool Silent();
  bool TakeResetAtFrame();  // counts one good frame; true when it is the one
  bool TakeWriteFailure();
  bool TakeCoveringWriteFailure(uint32_t pointer, size_t length);
  double OverrunAbove();
  bool TakeRefusal(uint8_t command, const std::vector<uint8_t>& payload);

 private:
  std::mutex mutex_;
  kxsim::Ticks slow_ = 0;
  bool silent_ = false;
  int resetAtFrame_ = 0;
  int failWrites_ = 0;
  uint32_t failAddress_ = 0;
  int failAddressCount_ = 0;
  double overrunAbove_ = 0;
  uint8_t refusedCommand_ = 0;
  int refusals_ = 0;
  std::optional<uint32_t> refusedWord_;
};

// The image the chip boots: what the last successful 0x47 checked.
struct ChipBootRecord {
  bool valid = false;
  uint32_t address = 0;
  uint32_t length = 0;
  uint16_t crc = 0;
};

// What the loader was told for the image being loaded (cleared by a reset).
struct ChipLoadSettings {
  uint32_t clockHz = 0;
  std::vector<uint8_t> flashInstructions;
  uint32_t length = 0;
  uint32_t crc = 0;
  uint32_t address = 0;
  uint32_t session = 0;
  uint32_t mapWordC = 0;
  uint32_t mapWordD = 0;
};

// Not thread-safe: the bridge that carries it locks around every call.
class DisplayChip {
 public:
  DisplayChip(DisplayChipConfig config, DisplayChipFaults& faults, std::vector<DisplayEvent>& transcript);

  // The reset line. Released at `now`: the chip boots into its loader.
  void HoldReset(bool held, kxsim::Ticks now);
  // Samples the bridge's line up to `now` and acts on what it received;
  // answers go onto the chip's own line (ChipLine).
  void Pump(UartLine& fromBridge, kxsim::Ticks now);
  UartLine& ChipLine() { return toBridge_; }
  // When the chip has something timed to do (a rate switch), if it has.
  std::optional<kxsim::Ticks> PendingAt() const { return rateSwitchAt_; }

  double Baud() const;
  // The rate in force at `now` (a switch that fell due counts, even before
  // the next pump applies it).
  double BaudAt(kxsim::Ticks now) const;
  bool Handshaken() const { return state_ == State::Loader && handshaken_; }
  const DisplayChipConfig& Config() const { return config_; }
  uint32_t ProgramMode() const { return programMode_; }
  uint32_t Pointer() const { return pointer_; }
  std::vector<uint8_t> Flash(size_t address, size_t bytes) const;
  const ChipBootRecord& BootRecord() const { return boot_; }
  const ChipLoadSettings& LoadSettings() const { return load_; }
  // The application of the boot record runs (after 0x4A).
  bool RunsApplication() const { return state_ == State::Application && startedApplication_; }
  // Sets flash bytes as given (a test's fixture).
  void PokeFlash(size_t address, const std::vector<uint8_t>& bytes);

 private:
  enum class State { Held, Loader, Application };

  void OnByte(uint8_t byte, kxsim::Ticks at);
  void OnFrame(kxsim::Ticks at);
  void Execute(uint8_t command, const std::vector<uint8_t>& payload, kxsim::Ticks at);
  // The loader's settings and the two commands that end the loading; false
  // when `command` is none of them.
  bool ExecuteLoading(uint8_t command, const std::vector<uint8_t>& payload, kxsim::Ticks at);
  void EraseSectors(uint32_t from, uint32_t count);
  void Reset(kxsim::Ticks at, const char* why);
  // Puts `bytes` on the chip's line from `at` (plus the slow-chip delay).
  void Answer(std::vector<uint8_t> bytes, kxsim::Ticks at);
  std::vector<uint8_t> ResponseFrame(uint8_t command, const std::vector<uint8_t>& payload) const;
  void Record(DisplayEvent event, kxsim::Ticks at);

  DisplayChipConfig config_;
  DisplayChipFaults& faults_;
  std::vector<DisplayEvent>& transcript_;
  UartLine toBridge_;
  std::vector<uint8_t> flash_;
  State state_ = State::Loader;
  kxsim::Ticks bootedAt_ = 0;
  bool handshaken_ = false;
  uint32_t divisor_ = kPowerOnDivisor;
  std::optional<kxsim::Ticks> rateSwitchAt_;
  uint32_t nextDivisor_ = kPowerOnDivisor;
  std::vector<uint8_t> frame_;
  kxsim::Ticks lastByteAt_ = 0;
  uint32_t pointer_ = 0;
  uint32_t programMode_ = 0;
  ChipLoadSettings load_;
  ChipBootRecord boot_;
  bool startedApplication_ = false;
};

}  // namespace kxdev
