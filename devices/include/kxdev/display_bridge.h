// The display product's UART bridge: the part of the wheel's firmware that
// connects the display module's UART to the host over the wheel's own pipes.
//
// Vendor requests (to the device; others are not the bridge's):
//   0x48 OUT value 0xDBDB: bridge on; value 0: bridge off
//   0x49 OUT value 0xDBDB: the module's reset held; value 0: released
//   0x4A OUT value | index << 16: the bridge UART's baud rate
//   0x4B IN  4 bytes: that rate read back (little-endian)
//   0x4C IN  4 bytes: free room in the bridge's transmit buffer
//   0x4D IN  2 bytes: 1 when a display module is fitted, 0 when not
// Any other value, a wrong direction, or a request while the wheel is in its
// bulk mode (when the UART is not bridged; 0x4D still answers) is stalled.
//
// Envelope: a bulk OUT packet whose first byte is 0x40 carries UART bytes
// for the module: they enter the transmit buffer (kBridgeBufferBytes) and
// leave it on the UART at the bridge's rate. Bytes that find no room are lost
// and counted as overruns. While the bridge is off or the UART is not
// bridged, envelope bytes are dropped. What the bridge's UART receives goes
// to the host in bulk IN packets of 0x40 and up to 63 UART bytes, on a USB
// frame (1 ms) boundary: a packet as soon as 63 bytes are there, the rest
// once the UART is quiet.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kxdev/display_chip.h"
#include "kxdev/display_transcript.h"
#include "kxdev/uart_line.h"
#include "kxdev/usb_wheel.h"

namespace kxdev {

inline constexpr uint8_t kUartEnvelope = 0x40;
inline constexpr size_t kBridgeBufferBytes = 64;
inline constexpr uint32_t kBridgeStartBaud = 115200;

class DisplayBridge {
 public:
  // A bridge in `wheel` with a module of the default configuration fitted.
  explicit DisplayBridge(UsbWheel& wheel);
  ~DisplayBridge();
  DisplayBridge(const DisplayBridge&) = delete;
  DisplayBridge& operator=(const DisplayBridge&) = delete;

  // ---- the wheel's firmware hands these over
  static bool IsBridgeRequest(uint8_t request) { return request >= 0x48 && request <= 0x4D; }
  kxsim::UsbReply Request(const kxsim::SetupPacket& setup);
  void Envelope(std::span<const uint8_t> packet);
  // The wheel's bulk mode: in mode 1 the UART is not bridged (and the bridge
  // is switched off).
  void SetBridged(bool bridged);

  // ---- the module
  // Fits a module built as `config` (a fresh chip), or none.
  void FitModule(std::optional<DisplayChipConfig> config);
  bool ModuleFitted();
  DisplayChipFaults chipFaults;

  // ---- state, as the bridge and the chip hold it
  struct State {
    bool on;
    bool resetHeld;
    uint32_t baud;
    size_t freeRoom;
    uint64_t overruns;
    double chipBaud;  // 0 without a module
    bool chipHandshaken;
    uint32_t chipPointer;
    uint32_t chipProgramMode;
    bool chipRunsApplication;  // the loader handed over to the boot record's image
  };
  State Snapshot();
  // The chip's boot record and what its loader was told for the image being
  // loaded (empty without a module).
  ChipBootRecord BootRecord();
  ChipLoadSettings LoadSettings();
  // The module's NVDS (its first flash sector), and any flash bytes.
  std::vector<uint8_t> Nvds();
  void SetNvds(const std::vector<uint8_t>& image);
  std::vector<uint8_t> Flash(size_t address, size_t bytes);

  // ---- transcript, in time order
  std::vector<DisplayEvent> Transcript();
  void ClearTranscript();

  // ---- fault switches of the bridge
  // The next `count` bridge requests are stalled (0x4D included).
  void StallRequests(int count);
  // While stalled, the bridge's UART stops sending: its buffer fills up.
  void StallUart(bool stalled);
  // The next `count` bytes towards the module (or from it) vanish on the wire.
  void LoseBytesToModule(int count);
  void LoseBytesFromModule(int count);
  // The next `count` bytes towards the module (or from it) arrive with bit 4 flipped.
  void CorruptBytesToModule(int count);
  void CorruptBytesFromModule(int count);

 private:
  struct WireFaults {
    int lose = 0;
    int corrupt = 0;
    // The byte as it goes on the wire, or nothing.
    std::optional<uint8_t> Apply(uint8_t byte);
  };

  kxsim::Ticks Now() const;
  size_t FreeRoomLocked(kxsim::Ticks now);
  void PutOnWireLocked(uint8_t byte, kxsim::Ticks now);
  void SchedulePumpLocked(kxsim::Ticks now);
  void Pump(uint64_t generation);
  void RecordLocked(DisplayEvent event, kxsim::Ticks at);

  UsbWheel& wheel_;
  std::mutex mutex_;
  // Shared with scheduled pumps, so one due after the bridge is gone does nothing.
  struct Lifetime {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  std::vector<DisplayEvent> transcript_;
  std::unique_ptr<DisplayChip> chip_;
  UartLine toModule_;
  std::deque<uint8_t> stalledBytes_;  // held in the buffer while the UART is stalled
  bool on_ = false;
  bool resetHeld_ = false;
  bool bridged_ = true;
  bool uartStalled_ = false;
  uint32_t baud_ = kBridgeStartBaud;
  uint64_t overruns_ = 0;
  bool pumpScheduled_ = false;
  kxsim::Ticks pumpDue_ = 0;
  uint64_t pumpId_ = 0;
  uint64_t pumpGeneration_ = 0;
  std::vector<uint8_t> received_;  // from the module, not yet forwarded
  int stallRequests_ = 0;
  WireFaults toModuleFaults_;
  WireFaults fromModuleFaults_;
};

}  // namespace kxdev
