// The simulated USB bus between the host side (the bus driver below every
// device stack, and the framework's USB target) and the device models.
//
// A device model implements UsbFunction: it answers control transfers and
// takes bulk OUT data from the device's point of view, and pushes IN packets
// into its endpoints through its UsbPort. The port keeps the endpoint state
// (stalls, IN queues, reads the host has posted), applies the bus-level
// fault switches, and keeps a transcript of everything exchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kxsim/scheduler.h"
#include "platform/nt_types.h"

namespace kxsim {

struct SetupPacket {
  uint8_t bmRequestType = 0;  // bit 7: device to host; bits 5-6: 0 standard, 1 class, 2 vendor; bits 0-4: recipient
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Kind() const { return (bmRequestType >> 5) & 3; }
  uint8_t Recipient() const { return bmRequestType & 0x1F; }
};

// How the device answers one transfer.
struct UsbReply {
  enum class Kind {
    Data,    // completes with `data` (IN) or accepts `accepted` bytes (OUT)
    Stall,   // the endpoint answers with a STALL handshake
    Late,    // completes like Data, `delay` later in virtual time
    Never,   // the device never answers; only a cancel ends the transfer
  };
  Kind kind = Kind::Data;
  std::vector<uint8_t> data;       // IN data (may be shorter or longer than asked; the bus cuts at the asked length)
  size_t accepted = SIZE_MAX;      // OUT: bytes taken (SIZE_MAX = all)
  Ticks delay = 0;

  static UsbReply Answer(std::vector<uint8_t> bytes) {
    UsbReply r;
    r.data = std::move(bytes);
    return r;
  }
  static UsbReply Accept() { return {}; }
  static UsbReply Stalled() {
    UsbReply r;
    r.kind = Kind::Stall;
    return r;
  }
  static UsbReply NoAnswer() {
    UsbReply r;
    r.kind = Kind::Never;
    return r;
  }
  static UsbReply LateAnswer(Ticks after, std::vector<uint8_t> bytes) {
    UsbReply r;
    r.kind = Kind::Late;
    r.data = std::move(bytes);
    r.delay = after;
    return r;
  }
};

class UsbPort;

// What a USBD pipe handle points at: the endpoint the bus addresses.
struct PipeHandleRecord {
  static constexpr uint32_t kMagic = 0x50697065;
  uint32_t magic = kMagic;
  uint8_t endpointAddress = 0;  // direction bit included
  uint8_t type = 0;             // 2 bulk, 3 interrupt
  uint16_t maxPacketSize = 0;
};

// The device side of a simulated USB device.
class UsbFunction {
 public:
  virtual ~UsbFunction() = default;
  // Every control transfer, standard requests (descriptor reads, set
  // configuration) included.
  virtual UsbReply Control(const SetupPacket& setup, std::span<const uint8_t> dataOut) = 0;
  // Bulk or interrupt OUT data on `endpoint` (address without the direction bit).
  virtual UsbReply BulkOut(uint8_t endpoint, std::span<const uint8_t> data) = 0;
  // The host reset or cycled the port.
  virtual void PortReset(bool cycle) { (void)cycle; }
  // Called once the port is attached, so the device can push IN packets.
  virtual void Attached(UsbPort& port) { (void)port; }
};

// One entry of the transcript.
struct UsbExchange {
  enum class Kind { Setup, BulkOut, BulkIn, PipeReset, PortReset, PortCycle };
  Kind kind;
  Ticks time;
  SetupPacket setup;           // Setup
  uint8_t endpoint = 0;        // BulkOut, BulkIn, PipeReset
  std::vector<uint8_t> data;   // OUT data sent, or IN data delivered
  std::string outcome;         // "ok", "stall", "short", "late", "never", "cancelled", "gone"
};

// Completion of a transfer the host started: status of the transfer as the
// bus driver reports it, its USB status and the bytes moved.
struct UsbCompletion {
  NTSTATUS status;
  LONG usbdStatus;
  size_t bytes;
};
using UsbCompletionRoutine = std::function<void(const UsbCompletion&)>;

class UsbPort {
 public:
  UsbPort(Scheduler& scheduler, UsbFunction& function);
  ~UsbPort();

  UsbFunction& Function() { return function_; }

  // ---- device side
  // Queues an IN packet on `endpoint` (the device has data for the host). It
  // waits in the endpoint until the host has a read posted.
  void QueueIn(uint8_t endpoint, std::vector<uint8_t> packet);
  // The same `delay` later in virtual time.
  void QueueInAfter(Ticks delay, uint8_t endpoint, std::vector<uint8_t> packet);
  // Several packets, in order, all `delay` later (one timer for all).
  void QueueInAfter(Ticks delay, uint8_t endpoint, std::vector<std::vector<uint8_t>> packets);
  // The endpoint answers every read with STALL until the host resets the pipe.
  void StallIn(uint8_t endpoint);
  // The device leaves the bus: every transfer in flight and every later one
  // fails as the device is gone.
  void Disconnect();
  bool Connected();
  size_t QueuedIn(uint8_t endpoint);

  // ---- host side (the bus driver and the framework's USB target)
  // Control transfer; `buffer` holds the OUT data or receives the IN data
  // (at most `length` bytes). `shortOk` clear: an IN transfer that ends short
  // still succeeds with the bytes received (the bus accepts short packets).
  // Returns a handle to cancel the transfer while it is pending.
  uint64_t Control(const SetupPacket& setup, uint8_t* buffer, size_t length, UsbCompletionRoutine done);
  uint64_t BulkOut(uint8_t endpoint, const uint8_t* data, size_t length, UsbCompletionRoutine done);
  // Posts a read on an IN endpoint: it completes with the next packet.
  uint64_t PostRead(uint8_t endpoint, uint8_t* buffer, size_t capacity, UsbCompletionRoutine done);
  // Cancels one pending transfer (completes it with STATUS_CANCELLED); false
  // when it already completed.
  bool Cancel(uint64_t transfer);
  // Cancels every posted read of the endpoint.
  void CancelReads(uint8_t endpoint);
  // Resets a pipe on the host side; with `clearStall` the endpoint's stall is
  // cleared in the device too.
  NTSTATUS ResetPipe(uint8_t endpoint, bool clearStall);
  NTSTATUS ResetPort(bool cycle);

  std::vector<UsbExchange> Transcript();
  void ClearTranscript();

  // The bus driver's direct-call interface: references held by drivers.
  std::atomic<int> busInterfaceReferences{0};
  // Fault switch: a hub that offers no direct-call interface.
  std::atomic<bool> offersBusInterface{true};
  bool highSpeed = true;
  // Set while the host keeps the device out of its working power state.
  std::atomic<bool> suspended{false};
  // How long the hub takes to bring a suspended port back to its working
  // state; a power-up of the device completes that much later.
  std::atomic<Ticks> resumeLatency{0};
  // Fault switches of the hub's power handling: the next system power
  // request, or the next power-up of the device, fails with the status set
  // (0: none).
  std::atomic<NTSTATUS> failNextSystemPower{0};
  std::atomic<NTSTATUS> failNextPowerUp{0};

  // Runs `work` `delay` later in virtual time with this port, or with null
  // when the port is gone by then.
  void After(Ticks delay, std::function<void(UsbPort*)> work);

 private:
  struct Pending;
  struct Endpoint;
  Endpoint& EndpointLocked(uint8_t address);
  void Deliver(std::unique_lock<std::mutex>& lock, uint8_t endpoint);
  void Finish(std::unique_lock<std::mutex>& lock, uint64_t id, const UsbCompletion& completion);
  void Record(UsbExchange exchange);
  uint64_t Start(std::unique_lock<std::mutex>& lock, UsbReply reply, UsbExchange exchange, uint8_t* inBuffer,
                 size_t inLength, size_t outLength, UsbCompletionRoutine done);

  // Shared with the callbacks of QueueInAfter: a packet due after the port
  // is gone is dropped instead of reaching freed memory.
  struct Lifetime {
    std::mutex mutex;
    bool alive = true;
  };

  Scheduler& scheduler_;
  UsbFunction& function_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  std::mutex mutex_;
  bool connected_ = true;
  uint64_t nextId_ = 1;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  std::vector<UsbExchange> transcript_;
};

}  // namespace kxsim
