/*
 * Simulates the wheel's USB-to-UART bridge to a display module chip. Vendor control requests
 * switch the bridge power, hold the module in reset, set or read the baud rate and report free
 * buffer room. Bytes for the module come in envelope packets, pass through fault injection and go
 * onto the toModule_ UART line. A scheduled Pump lets the chip take what has reached it, collects
 * the chip's answer bytes, and sends them to the host in 63-byte envelope packets on USB frame
 * boundaries. SchedulePumpLocked keeps a single pending pump at the earliest due time, and a
 * shared lifetime flag stops pumps after destruction. Methods ending in Locked expect mutex_ to be
 * held.
 */
#include "kxdev/display_bridge.h"

#include <algorithm>
#include <cmath>

#include "kxsim/system.h"

namespace kxdev {

namespace {

constexpr uint8_t kVendorKind = 2;
constexpr uint8_t kToDevice = 0;
constexpr uint8_t kPower = 0x48;
constexpr uint8_t kModuleReset = 0x49;
constexpr uint8_t kSetBaud = 0x4A;
constexpr uint8_t kGetBaud = 0x4B;
constexpr uint8_t kFreeRoom = 0x4C;
constexpr uint8_t kPresence = 0x4D;
constexpr uint16_t kAssert = 0xDBDB;
constexpr uint32_t kLowestBaud = 1200;
constexpr uint32_t kHighestBaud = 1000000;

// The bridge forwards what its UART received once per USB frame; frames
// start a quarter of a millisecond into each millisecond, and a packet
// reaches the host one microframe after its frame.
constexpr kxsim::Ticks kUsbFrame = kxsim::Ms(1);
constexpr kxsim::Ticks kFramePhase = kxsim::kTicksPerMs / 4;
constexpr kxsim::Ticks kInPacketDelay = kxsim::kTicksPerMs / 8;
constexpr size_t kUartBytesPerPacket = 63;  // 64-byte packets, one of them the envelope byte
constexpr uint8_t kCorruptionMask = 0x10;

std::vector<uint8_t> Le(uint32_t value, size_t bytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

}  // namespace

// Lost bytes are used up before corrupted ones, so with lose 1 and corrupt 1 the first byte
// vanishes and the second is flipped.
std::optional<uint8_t> DisplayBridge::WireFaults::Apply(uint8_t byte) {
  if (lose > 0) {
    --lose;
    return std::nullopt;
  }
  if (corrupt > 0) {
    --corrupt;
    // Flips one bit, for example 0x33 becomes 0x23.
    return static_cast<uint8_t>(byte ^ kCorruptionMask);
  }
  return byte;
}

DisplayBridge::DisplayBridge(UsbWheel& wheel) : wheel_(wheel) {
  // A default chip is fitted from the start and shares this bridge's chipFaults and transcript.
  chip_ = std::make_unique<DisplayChip>(DisplayChipConfig{}, chipFaults, transcript_);
}

DisplayBridge::~DisplayBridge() {
  // Taking the lifetime mutex waits for a running pump callback to finish, and any later callback
  // sees alive as false and does nothing.
  std::lock_guard gone(lifetime_->mutex);
  lifetime_->alive = false;
}

kxsim::Ticks DisplayBridge::Now() const { return kxsim::System::Current().scheduler.Now(); }

void DisplayBridge::RecordLocked(DisplayEvent event, kxsim::Ticks at) {
  event.time = at;
  transcript_.push_back(std::move(event));
}

size_t DisplayBridge::FreeRoomLocked(kxsim::Ticks now) {
  // Room counts both the bytes still queued on the wire and those held back by a UART stall, and
  // never goes below zero.
  const size_t used = toModule_.WaitingAt(static_cast<double>(now)) + stalledBytes_.size();
  return used >= kBridgeBufferBytes ? 0 : kBridgeBufferBytes - used;
}

void DisplayBridge::PutOnWireLocked(uint8_t byte, kxsim::Ticks now) {
  // A lost byte never reaches the wire and takes no wire time.
  if (const std::optional<uint8_t> b = toModuleFaults_.Apply(byte)) toModule_.Send(static_cast<double>(now), *b, baud_);
}

kxsim::UsbReply DisplayBridge::Request(const kxsim::SetupPacket& setup) {
  std::lock_guard lock(mutex_);
  const kxsim::Ticks now = Now();
  DisplayEvent event = MakeDisplayEvent(DisplayEvent::Kind::Request, {});
  event.request = setup.bRequest;
  event.value = setup.wValue;
  event.index = setup.wIndex;
  // Each helper records the event once, along with its outcome, and moves it, so a request ends
  // through exactly one of them.
  auto stall = [&](const char* why) {
    event.note = why;
    RecordLocked(std::move(event), now);
    return kxsim::UsbReply::Stalled();
  };
  auto answer = [&](std::vector<uint8_t> data) {
    event.bytes = data;
    RecordLocked(std::move(event), now);
    return kxsim::UsbReply::Answer(std::move(data));
  };
  auto accept = [&] {
    RecordLocked(std::move(event), now);
    return kxsim::UsbReply::Accept();
  };
  // Injected stalls come before any check, so they use up even malformed requests.
  if (stallRequests_ > 0) {
    --stallRequests_;
    return stall("stall");
  }
  if (setup.Kind() != kVendorKind || setup.Recipient() != kToDevice) return stall("not a bridge request");
  const bool in = setup.DeviceToHost();
  // Presence is answered even when the bridge is unavailable: 1 if a chip is fitted, 0 if not.
  if (setup.bRequest == kPresence) return in ? answer(Le(chip_ != nullptr ? 1 : 0, 2)) : stall("direction");
  if (!bridged_) return stall("unavailable");
  switch (setup.bRequest) {
    case kPower:
      // Power takes only kAssert (on) or 0 (off), and only from host to device.
      if (in || (setup.wValue != kAssert && setup.wValue != 0)) return stall("bad request");
      on_ = setup.wValue == kAssert;
      // Powering off throws away bytes in flight, stalled bytes and received bytes.
      if (!on_) {
        toModule_.DropWaiting(static_cast<double>(now));
        stalledBytes_.clear();
        received_.clear();
      }
      return accept();
    case kModuleReset:
      if (in || (setup.wValue != kAssert && setup.wValue != 0)) return stall("bad request");
      resetHeld_ = setup.wValue == kAssert;
      if (chip_ != nullptr) chip_->HoldReset(resetHeld_, now);
      // Changing reset changes when the chip next acts, so the pump is scheduled again.
      SchedulePumpLocked(now);
      return accept();
    case kSetBaud: {
      // The 32-bit rate is split into wValue (low half) and wIndex (high half); 115200 arrives as
      // wValue 0xC200 and wIndex 1.
      const uint32_t baud = setup.wValue | (uint32_t{setup.wIndex} << 16);
      if (in || baud < kLowestBaud || baud > kHighestBaud) return stall("bad request");
      baud_ = baud;
      return accept();
    }
    case kGetBaud:
      return in ? answer(Le(baud_, 4)) : stall("direction");
    case kFreeRoom:
      return in ? answer(Le(static_cast<uint32_t>(FreeRoomLocked(now)), 4)) : stall("direction");
    default:
      return stall("not a bridge request");
  }
}

void DisplayBridge::Envelope(std::span<const uint8_t> packet) {
  std::lock_guard lock(mutex_);
  const kxsim::Ticks now = Now();
  // The first packet byte is the envelope marker and is removed.
  std::vector<uint8_t> bytes(packet.begin() + 1, packet.end());
  // Dropped packets are still recorded, with the reason as their note.
  const char* dropped = !bridged_ ? "unavailable" : !on_ ? "bridge off" : nullptr;
  RecordLocked(MakeDisplayEvent(DisplayEvent::Kind::EnvelopeOut, bytes, dropped != nullptr ? dropped : ""), now);
  if (dropped != nullptr) return;
  // Only what fits in the buffer is taken; the rest is counted as overrun and recorded.
  const size_t taken = std::min(FreeRoomLocked(now), bytes.size());
  for (size_t i = 0; i < taken; ++i) {
    // While the UART is stalled, bytes wait in stalledBytes_ and count against free room until
    // StallUart(false) puts them on the wire.
    if (uartStalled_)
      stalledBytes_.push_back(bytes[i]);
    else
      PutOnWireLocked(bytes[i], now);
  }
  if (taken < bytes.size()) {
    overruns_ += bytes.size() - taken;
    RecordLocked(MakeDisplayEvent(DisplayEvent::Kind::Overrun,
                                  {bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end()}),
                 now);
  }
  SchedulePumpLocked(now);
}

void DisplayBridge::SetBridged(bool bridged) {
  std::lock_guard lock(mutex_);
  bridged_ = bridged;
  if (!bridged_) {
    on_ = false;
    // Losing the bridge also powers it off and discards every buffered byte.
    toModule_.DropWaiting(static_cast<double>(Now()));
    stalledBytes_.clear();
    received_.clear();
  }
}

namespace {
// The first USB frame boundary at or after `t`.
kxsim::Ticks FrameAtOrAfter(double t) {
  // Frame boundaries lie at kFramePhase plus whole frames. In millisecond terms, 0.3 ms rounds to
  // 1.25 ms, and 0.25 ms stays 0.25 ms.
  const auto ticks = static_cast<kxsim::Ticks>(std::ceil(t));
  const kxsim::Ticks frames = (ticks - kFramePhase + kUsbFrame - 1) / kUsbFrame;
  // Clamping guards against times before the first phase, which map to the first boundary.
  return std::max<kxsim::Ticks>(frames, 0) * kUsbFrame + kFramePhase;
}
}  // namespace

// The next moment something happens on the wires: the chip has the bytes on
// their way to it, a packet's worth (or the last) of the chip's bytes has come
// in on a frame boundary, or the chip switches its rate.
void DisplayBridge::SchedulePumpLocked(kxsim::Ticks now) {
  std::optional<double> due;
  auto consider = [&](double t) {
    if (!due || t < *due) due = t;
  };
  // Bytes to the chip finish arriving when the line goes idle.
  if (toModule_.Busy()) consider(toModule_.IdleFrom());
  if (chip_ != nullptr) {
    if (const auto at = chip_->PendingAt()) consider(static_cast<double>(*at));
    const UartLine& line = chip_->ChipLine();
    if (line.Busy()) {
      // room is how many more chip bytes complete a packet, and it is at least 1. With 60 bytes
      // held, room is 3; with 70 held, room is 1.
      const size_t room = kUartBytesPerPacket - std::min(received_.size(), kUartBytesPerPacket - 1);
      consider(static_cast<double>(FrameAtOrAfter(line.EndOfFrame(room))));
    }
  }
  // Bytes already received are flushed on the next frame strictly after now.
  if (!received_.empty()) consider(static_cast<double>(FrameAtOrAfter(static_cast<double>(now) + 1)));
  if (!due) return;
  // Something still on its way that is not there yet: look again a frame later.
  const kxsim::Ticks at =
      *due > static_cast<double>(now) ? static_cast<kxsim::Ticks>(std::ceil(*due)) : now + kUsbFrame;
  kxsim::Scheduler& scheduler = kxsim::System::Current().scheduler;
  if (pumpScheduled_) {
    // An existing earlier or equal pump is kept; a later one is cancelled and replaced.
    if (pumpDue_ <= at) return;
    scheduler.Cancel(pumpId_);
  }
  pumpScheduled_ = true;
  pumpDue_ = at;
  // The generation lets a pump tell whether it is the one currently scheduled before it clears
  // pumpScheduled_.
  const uint64_t generation = ++pumpGeneration_;
  // The callback holds its own copy of the lifetime pointer, so the flag outlives the bridge.
  pumpId_ = scheduler.ScheduleAt(at, [this, life = lifetime_, generation] {
    std::lock_guard alive(life->mutex);
    if (life->alive) Pump(generation);
  });
}

void DisplayBridge::Pump(uint64_t generation) {
  std::vector<std::vector<uint8_t>> packets;
  {
    std::lock_guard lock(mutex_);
    if (generation == pumpGeneration_) pumpScheduled_ = false;
    const kxsim::Ticks now = Now();
    const double at = static_cast<double>(now);
    if (chip_ != nullptr) {
      chip_->Pump(toModule_, now);
      for (const UartLine::Received& r : chip_->ChipLine().Receive(at, baud_))
        if (const std::optional<uint8_t> b = fromModuleFaults_.Apply(r.byte); b && on_ && bridged_)
          received_.push_back(*b);
    } else {
      // With no module fitted, the wire is still drained so that it stops counting as busy.
      toModule_.Receive(at, baud_);  // nobody listens on the wire
    }
    // A partial packet goes out only when the chip is not in the middle of a byte.
    const bool quiet = chip_ == nullptr || !chip_->ChipLine().SendingAt(at);
    size_t sent = 0;
    // Full packets always go. With 130 bytes received while the chip is still sending, two 63-byte
    // packets leave and 4 bytes wait.
    while (received_.size() - sent >= kUartBytesPerPacket || (quiet && sent < received_.size())) {
      const size_t n = std::min(kUartBytesPerPacket, received_.size() - sent);
      std::vector<uint8_t> uart(received_.begin() + static_cast<std::ptrdiff_t>(sent),
                                received_.begin() + static_cast<std::ptrdiff_t>(sent + n));
      std::vector<uint8_t> packet = {kUartEnvelope};
      packet.insert(packet.end(), uart.begin(), uart.end());
      // Each packet is recorded at the time it reaches the host, one microframe later.
      RecordLocked(MakeDisplayEvent(DisplayEvent::Kind::EnvelopeIn, std::move(uart)), now + kInPacketDelay);
      packets.push_back(std::move(packet));
      sent += n;
    }
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(sent));
    SchedulePumpLocked(now);
  }
  // Packets are handed to the wheel after the lock is released.
  for (std::vector<uint8_t>& packet : packets) wheel_.SendAfter(kInPacketDelay, std::move(packet));
}

void DisplayBridge::FitModule(std::optional<DisplayChipConfig> config) {
  std::lock_guard lock(mutex_);
  // Removing the module also discards its received bytes, and a new chip starts held if reset is
  // asserted.
  chip_.reset();
  received_.clear();
  if (!config) return;
  chip_ = std::make_unique<DisplayChip>(*config, chipFaults, transcript_);
  if (resetHeld_) chip_->HoldReset(true, Now());
}

bool DisplayBridge::ModuleFitted() {
  std::lock_guard lock(mutex_);
  return chip_ != nullptr;
}

DisplayBridge::State DisplayBridge::Snapshot() {
  std::lock_guard lock(mutex_);
  const kxsim::Ticks now = Now();
  // The chip fields keep their defaults when no module is fitted.
  State s{on_, resetHeld_, baud_, FreeRoomLocked(now), overruns_, 0, false, 0, 0, false};
  if (chip_ != nullptr) {
    s.chipBaud = chip_->BaudAt(now);
    s.chipHandshaken = chip_->Handshaken();
    s.chipPointer = chip_->Pointer();
    s.chipProgramMode = chip_->ProgramMode();
    s.chipRunsApplication = chip_->RunsApplication();
  }
  return s;
}

ChipBootRecord DisplayBridge::BootRecord() {
  std::lock_guard lock(mutex_);
  return chip_ != nullptr ? chip_->BootRecord() : ChipBootRecord{};
}

ChipLoadSettings DisplayBridge::LoadSettings() {
  std::lock_guard lock(mutex_);
  return chip_ != nullptr ? chip_->LoadSettings() : ChipLoadSettings{};
}

std::vector<uint8_t> DisplayBridge::Nvds() { return Flash(0, kNvdsBytes); }

void DisplayBridge::SetNvds(const std::vector<uint8_t>& image) {
  std::lock_guard lock(mutex_);
  if (chip_ != nullptr) chip_->PokeFlash(0, image);
}

std::vector<uint8_t> DisplayBridge::Flash(size_t address, size_t bytes) {
  std::lock_guard lock(mutex_);
  return chip_ != nullptr ? chip_->Flash(address, bytes) : std::vector<uint8_t>{};
}

std::vector<DisplayEvent> DisplayBridge::Transcript() {
  std::lock_guard lock(mutex_);
  std::vector<DisplayEvent> events = transcript_;
  // The chip records answers ahead of time, so a stable sort puts events in time order and keeps
  // equal times in the order they were recorded.
  std::stable_sort(events.begin(), events.end(),
                   [](const DisplayEvent& a, const DisplayEvent& b) { return a.time < b.time; });
  return events;
}

void DisplayBridge::ClearTranscript() {
  std::lock_guard lock(mutex_);
  transcript_.clear();
}

void DisplayBridge::StallRequests(int count) {
  std::lock_guard lock(mutex_);
  // The count replaces any remaining stalls rather than adding to them.
  stallRequests_ = count;
}

void DisplayBridge::StallUart(bool stalled) {
  std::lock_guard lock(mutex_);
  uartStalled_ = stalled;
  if (stalled) return;
  const kxsim::Ticks now = Now();
  // Stalled bytes go on the wire in order, starting now.
  for (uint8_t b : stalledBytes_) PutOnWireLocked(b, now);
  stalledBytes_.clear();
  SchedulePumpLocked(now);
}

void DisplayBridge::LoseBytesToModule(int count) {
  std::lock_guard lock(mutex_);
  // Each of these setters replaces the remaining count instead of adding to it.
  toModuleFaults_.lose = count;
}
void DisplayBridge::LoseBytesFromModule(int count) {
  std::lock_guard lock(mutex_);
  fromModuleFaults_.lose = count;
}
void DisplayBridge::CorruptBytesToModule(int count) {
  std::lock_guard lock(mutex_);
  toModuleFaults_.corrupt = count;
}
void DisplayBridge::CorruptBytesFromModule(int count) {
  std::lock_guard lock(mutex_);
  fromModuleFaults_.corrupt = count;
}

}  // namespace kxdev
