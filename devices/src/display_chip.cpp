/*
 * Simulates the display module's chip and its serial boot loader. After reset it waits
 * kChipBootTime and then must see kHandshakeByte within kHandshakeWindow, or it starts its
 * application and ignores the UART. After the handshake it parses frames made of a start byte, a
 * command, a 24-bit length, the payload and a CRC over command through payload. It then runs
 * commands: changing the UART divisor, identity queries, erase, program and read of flash through
 * a pointer, and image-loading settings that end in a check and start. Answers go as bytes on
 * toBridge_ at scheduled times, usually an ack followed by a done code or a response frame, and
 * every step is recorded in the shared transcript. DisplayChipFaults holds mutex-guarded counters
 * that the chip uses up.
 */
#include "kxdev/display_chip.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace kxdev {

namespace {

constexpr uint8_t kHandshakeByte = 0x33;
constexpr uint8_t kAck = 0x01;
constexpr uint8_t kDone = 0x03;
constexpr uint8_t kFrameStart = 0x71;
constexpr size_t kFrameHeader = 5;  // start, command, 24-bit length
constexpr size_t kMaxProgramBytes = 256;

constexpr uint8_t kSetDivisor = 0x34;
constexpr uint8_t kChipId = 0x36;
constexpr uint8_t kLoaderVersion = 0x37;
constexpr uint8_t kFlashSize = 0x38;
constexpr uint8_t kProgramMode = 0x39;
constexpr uint8_t kSetPointer = 0x3B;
constexpr uint8_t kErase = 0x42;
constexpr uint8_t kProgram = 0x45;
constexpr uint8_t kRead = 0x46;
constexpr uint8_t kSetClock = 0x35;
constexpr uint8_t kFlashInstructions = 0x3A;
constexpr uint8_t kImageLength = 0x3C;
constexpr uint8_t kImageCrc = 0x3E;
constexpr uint8_t kImageAddress = 0x40;
constexpr uint8_t kCheckImage = 0x47;
constexpr uint8_t kStartApplication = 0x4A;
constexpr uint8_t kSessionWord = 0x4B;
constexpr uint8_t kMapWordC = 0x4C;
constexpr uint8_t kMapWordD = 0x4D;
constexpr size_t kFlashInstructionCount = 8;
constexpr double kSameRate = 1.02;  // rates within 2% of each other are one rate to a UART
constexpr kxsim::Ticks kCheckKiBTime = kxsim::kTicksPerMs / 2;  // reading and summing 1 KiB of flash

constexpr uint32_t kChipIdValue = 0x00009020;
constexpr uint32_t kLoaderVersionValue = 0x00010003;

constexpr size_t kApplicationStart = 0x1000;
constexpr size_t kApplicationEnd = 0xA000;
constexpr uint32_t kFactoryImageStart = 0x1100;

void PutLe(std::vector<uint8_t>& out, uint32_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<uint32_t> Word(const std::vector<uint8_t>& payload) {
  if (payload.size() != 4) return std::nullopt;
  // Only a payload of exactly four bytes forms a word, read little-endian.
  return payload[0] | (payload[1] << 8) | (payload[2] << 16) | (uint32_t{payload[3]} << 24);
}

DisplayEvent FrameEvent(uint8_t command, std::vector<uint8_t> payload, std::string note) {
  DisplayEvent event = MakeDisplayEvent(DisplayEvent::Kind::Frame, std::move(payload), std::move(note));
  event.command = command;
  return event;
}

// Rounding up keeps a byte from being handled before the tick in which it finishes.
kxsim::Ticks CeilTicks(double t) { return static_cast<kxsim::Ticks>(std::ceil(t)); }

// One NVDS record: tag, status, 16-bit length, data padded with 0xFF to a
// multiple of 4 bytes.
void PutRecord(std::vector<uint8_t>& image, uint8_t tag, uint8_t status, const std::vector<uint8_t>& data) {
  // The image length, starting from the 4-byte tag, stays a multiple of 4, so every record starts
  // aligned. A 2-byte record adds 6 bytes plus 2 of 0xFF.
  image.push_back(tag);
  image.push_back(status);
  PutLe(image, static_cast<uint32_t>(data.size()), 2);
  image.insert(image.end(), data.begin(), data.end());
  while ((image.size() % 4) != 0) image.push_back(0xFF);
}

std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// A 16-bit CRC with polynomial 0x1021, starting value 0, processed most significant bit first with
// no final XOR.
uint16_t ChipCrc16(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::vector<uint8_t> FactoryNvdsImage(const DisplayChipConfig& config) {
  constexpr uint8_t kWritten = 0x06;
  // The image is the ASCII tag followed by records, then padded with 0xFF to kNvdsBytes.
  std::vector<uint8_t> image = Text("NVDS");
  PutRecord(image, 1, kWritten, {config.bdAddress.begin(), config.bdAddress.end()});
  PutRecord(image, 2, kWritten, {0xF4, 0x01, 0x00, 0x00});          // sleep-clock drift, ppm
  PutRecord(image, 3, kWritten, {0x84, 0x03});                      // external wake-up time, us
  PutRecord(image, 4, kWritten, {0x84, 0x03});                      // oscillator wake-up time, us
  PutRecord(image, 5, kWritten, {0xE8, 0x03});                      // radio wake-up time, us
  PutRecord(image, 7, 0x07, {0x4B, 0x58, 0x00, 0x12, 0x20, 0x19});  // manufacturer data, written at the factory
  PutRecord(image, 11, kWritten, {0x01});                           // sleep enabled
  PutRecord(image, 12, kWritten, {0x01});                           // external wake-up enabled
  PutRecord(image, 13, kWritten, {0x1C, 0x00});                     // crystal trim
  PutRecord(image, 14, kWritten, {0x05});                           // TX power step
  PutRecord(image, 15, kWritten, Text("KX Wheel Display"));         // advertised name
  PutRecord(image, 16, kWritten, {0xA0, 0x00});                     // advertising interval, 0.625 ms units
  PutRecord(image, 17, kWritten, {0x06, 0x00, 0x0C, 0x00});         // connection interval min, max
  PutRecord(image, 18, kWritten, {0xC8, 0x00});                     // supervision time-out, 10 ms units
  PutRecord(image, 19, kWritten, {0x03, 0x00, 0x00, 0x80, 0x25, 0x00, 0x00, 0x00});  // feature flags, UART rate
  std::vector<uint8_t> version;
  PutLe(version, config.firmwareVersion, 2);
  PutLe(version, config.firmwareBuild, 2);
  PutRecord(image, 100, kWritten, version);
  image.resize(kNvdsBytes, 0xFF);
  return image;
}

// ---------------------------------------------------------------- faults

void DisplayChipFaults::SetSlow(kxsim::Ticks extra) {
  std::lock_guard lock(mutex_);
  slow_ = extra;
}
void DisplayChipFaults::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}
void DisplayChipFaults::ResetAtFrame(int n) {
  std::lock_guard lock(mutex_);
  resetAtFrame_ = n;
}
void DisplayChipFaults::FailWrites(int count) {
  std::lock_guard lock(mutex_);
  failWrites_ = count;
}
void DisplayChipFaults::FailWritesCovering(uint32_t address, int count) {
  std::lock_guard lock(mutex_);
  failAddress_ = address;
  failAddressCount_ = count;
}
void DisplayChipFaults::OverrunLongFramesAbove(double baud) {
  std::lock_guard lock(mutex_);
  overrunAbove_ = baud;
}
void DisplayChipFaults::RefuseCommand(uint8_t command, int count, std::optional<uint32_t> word) {
  std::lock_guard lock(mutex_);
  refusedCommand_ = command;
  refusals_ = count;
  refusedWord_ = word;
}
void DisplayChipFaults::Clear() {
  std::lock_guard lock(mutex_);
  slow_ = 0;
  silent_ = false;
  resetAtFrame_ = 0;
  failWrites_ = 0;
  failAddressCount_ = 0;
  overrunAbove_ = 0;
  refusals_ = 0;
}
kxsim::Ticks DisplayChipFaults::Slow() {
  std::lock_guard lock(mutex_);
  return slow_;
}
bool DisplayChipFaults::Silent() {
  std::lock_guard lock(mutex_);
  return silent_;
}
bool DisplayChipFaults::TakeResetAtFrame() {
  std::lock_guard lock(mutex_);
  // resetAtFrame_ counts down once per good frame, and the frame that brings it to zero triggers
  // the reset. With n = 2, the second good frame resets; 0 turns the fault off.
  return resetAtFrame_ > 0 && --resetAtFrame_ == 0;
}
bool DisplayChipFaults::TakeWriteFailure() {
  std::lock_guard lock(mutex_);
  if (failWrites_ == 0) return false;
  --failWrites_;
  return true;
}
bool DisplayChipFaults::TakeCoveringWriteFailure(uint32_t pointer, size_t length) {
  std::lock_guard lock(mutex_);
  // Fires only when the address lies within [pointer, pointer + length). With pointer 0x1000 and
  // length 256, 0x10FF fires but 0x1100 does not. A negative count never runs out.
  if (failAddressCount_ == 0 || failAddress_ < pointer || failAddress_ - pointer >= length) return false;
  if (failAddressCount_ > 0) --failAddressCount_;
  return true;
}
bool DisplayChipFaults::TakeRefusal(uint8_t command, const std::vector<uint8_t>& payload) {
  std::lock_guard lock(mutex_);
  if (refusals_ == 0 || command != refusedCommand_) return false;
  // With a word set, only payloads that carry exactly that word are refused.
  if (refusedWord_ && Word(payload) != refusedWord_) return false;
  // A negative refusal count refuses the command without limit.
  if (refusals_ > 0) --refusals_;
  return true;
}
double DisplayChipFaults::OverrunAbove() {
  std::lock_guard lock(mutex_);
  return overrunAbove_;
}

// ---------------------------------------------------------------- chip

DisplayChip::DisplayChip(DisplayChipConfig config, DisplayChipFaults& faults, std::vector<DisplayEvent>& transcript)
    : config_(config), faults_(faults), transcript_(transcript), flash_(kChipFlashBytes, 0xFF) {
  const std::vector<uint8_t> nvds = FactoryNvdsImage(config_);
  std::copy(nvds.begin(), nvds.end(), flash_.begin());
  // The application area gets a fixed pattern, and its boot record is made valid over the part
  // from kFactoryImageStart on.
  for (size_t a = kApplicationStart; a < kApplicationEnd; ++a) flash_[a] = static_cast<uint8_t>((a * 7) ^ (a >> 8));
  // The factory's application boots from past its sector's first 256 bytes.
  boot_.valid = true;
  boot_.address = kFactoryImageStart;
  boot_.length = static_cast<uint32_t>(kApplicationEnd - kFactoryImageStart);
  // The boot record's CRC is computed over the bytes just filled, so a kCheckImage with the same
  // settings matches.
  boot_.crc = ChipCrc16(flash_.data() + kFactoryImageStart, boot_.length);
}

namespace {
double RateOf(uint32_t clockMHz, uint32_t divisor) {
  // The high bits are the whole divider and the low byte is in 1/64 steps. Divisor 0x0420 is 4.5,
  // which at 16 MHz gives 16e6 / (16 × 4.5) ≈ 222222 baud.
  const double divider = (divisor >> 8) + (divisor & 0xFF) / 64.0;
  return clockMHz * 1e6 / (16 * divider);
}
}  // namespace

double DisplayChip::Baud() const { return RateOf(config_.clockMHz, divisor_); }

double DisplayChip::BaudAt(kxsim::Ticks now) const {
  // A pending switch counts once its time has come, even before Pump has applied it.
  return RateOf(config_.clockMHz, rateSwitchAt_ && *rateSwitchAt_ <= now ? nextDivisor_ : divisor_);
}

std::vector<uint8_t> DisplayChip::Flash(size_t address, size_t bytes) const {
  // A start outside flash gives nothing, and the end is clipped to the flash size.
  if (address >= flash_.size()) return {};
  const size_t end = std::min(flash_.size(), address + bytes);
  return {flash_.begin() + static_cast<std::ptrdiff_t>(address), flash_.begin() + static_cast<std::ptrdiff_t>(end)};
}

void DisplayChip::PokeFlash(size_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size() && address + i < flash_.size(); ++i) flash_[address + i] = bytes[i];
}

void DisplayChip::Record(DisplayEvent event, kxsim::Ticks at) {
  event.time = at;
  transcript_.push_back(std::move(event));
}

void DisplayChip::HoldReset(bool held, kxsim::Ticks now) {
  if (held) {
    // Holding an already held chip records nothing new.
    if (state_ == State::Held) return;
    state_ = State::Held;
    // While held, the chip throws away unsent answers, any partial frame and a pending rate
    // switch.
    toBridge_.DropWaiting(static_cast<double>(now));
    frame_.clear();
    rateSwitchAt_.reset();
    Record(MakeDisplayEvent(DisplayEvent::Kind::ChipReset, {}, "reset held"), now);
  } else if (state_ == State::Held) {
    // Releasing a chip that is not held does nothing; releasing a held one reboots it into the
    // loader.
    Reset(now, "reset released");
  }
}

// Every reset returns to the power-on divisor and clears the handshake, the pointer and the load
// settings, so the host must start over.
void DisplayChip::Reset(kxsim::Ticks at, const char* why) {
  state_ = State::Loader;
  bootedAt_ = at;
  handshaken_ = false;
  divisor_ = kPowerOnDivisor;
  rateSwitchAt_.reset();
  frame_.clear();
  pointer_ = 0;
  programMode_ = 0;
  load_ = ChipLoadSettings{};
  startedApplication_ = false;
  toBridge_.DropWaiting(static_cast<double>(at));
  Record(MakeDisplayEvent(DisplayEvent::Kind::ChipReset, {}, why), at);
}

void DisplayChip::Pump(UartLine& fromBridge, kxsim::Ticks now) {
  // The UART changes its rate once the acknowledge of 0x34 has gone out:
  // what came in before is sampled at the old rate.
  if (rateSwitchAt_ && *rateSwitchAt_ <= now) {
    // Bytes up to the switch moment are sampled at the old rate before the new divisor takes
    // effect.
    for (const UartLine::Received& r : fromBridge.Receive(static_cast<double>(*rateSwitchAt_), Baud()))
      OnByte(r.byte, CeilTicks(r.at));
    divisor_ = nextDivisor_;
    rateSwitchAt_.reset();
  }
  for (const UartLine::Received& r : fromBridge.Receive(static_cast<double>(now), Baud()))
    OnByte(r.byte, CeilTicks(r.at));
}

void DisplayChip::Answer(std::vector<uint8_t> bytes, kxsim::Ticks at) {
  // A silent chip neither sends nor records its answers.
  if (faults_.Silent()) return;
  at += faults_.Slow();
  const double baud = Baud();
  // The event is recorded at the delayed send time.
  for (uint8_t b : bytes) toBridge_.Send(static_cast<double>(at), b, baud);  // back to back
  Record(MakeDisplayEvent(DisplayEvent::Kind::Answer, std::move(bytes)), at);
}

std::vector<uint8_t> DisplayChip::ResponseFrame(uint8_t command, const std::vector<uint8_t>& payload) const {
  std::vector<uint8_t> frame = {kFrameStart, command};
  PutLe(frame, static_cast<uint32_t>(payload.size()), 3);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The CRC skips the start byte, covers command, length and payload, and is appended
  // little-endian.
  PutLe(frame, ChipCrc16(frame.data() + 1, frame.size() - 1), 2);
  return frame;
}

void DisplayChip::OnByte(uint8_t byte, kxsim::Ticks at) {
  // A held chip or one running its application ignores every byte.
  if (state_ == State::Held || state_ == State::Application) return;
  if (!handshaken_) {
    // Bytes during booting are ignored. The first byte after the window, whatever it is, sends the
    // chip into its application until the next reset.
    if (at < bootedAt_ + kChipBootTime) return;  // still booting
    if (at > bootedAt_ + kChipBootTime + kHandshakeWindow) {
      state_ = State::Application;  // nobody asked for the loader in time
      return;
    }
    if (byte != kHandshakeByte) return;
    handshaken_ = true;
    Record(MakeDisplayEvent(DisplayEvent::Kind::Handshake), at);
    Answer({kAck}, at + kCommandTime);
    return;
  }
  // A gap longer than kInterByteTimeout abandons the partial frame, which is recorded at its last
  // byte's time, and the current byte starts fresh.
  if (!frame_.empty() && at - lastByteAt_ > kInterByteTimeout) {
    Record(FrameEvent(frame_.size() > 1 ? frame_[1] : 0, {}, "incomplete"), lastByteAt_);
    frame_.clear();
  }
  lastByteAt_ = at;
  if (frame_.empty()) {
    if (byte == kFrameStart) {
      frame_.push_back(byte);
    } else if (byte == kHandshakeByte) {
      Record(MakeDisplayEvent(DisplayEvent::Kind::Handshake, {}, "again"), at);
      Answer({kAck}, at + kCommandTime);
    }
    return;
  }
  frame_.push_back(byte);
  if (frame_.size() < kFrameHeader) return;
  // The length is 24-bit little-endian from header bytes 2–4.
  const size_t length = frame_[2] | (frame_[3] << 8) | (frame_[4] << 16);
  if (length > kMaxFramePayload) {
    Record(FrameEvent(frame_[1], {}, "oversize"), at);
    frame_.clear();
    return;
  }
  // A frame is complete at header + payload + 2 CRC bytes; a 4-byte payload makes 11 bytes.
  if (frame_.size() == kFrameHeader + length + 2) {
    OnFrame(at);
    frame_.clear();
  }
}

void DisplayChip::OnFrame(kxsim::Ticks at) {
  const uint8_t command = frame_[1];
  const size_t length = frame_.size() - kFrameHeader - 2;
  std::vector<uint8_t> payload(frame_.begin() + kFrameHeader, frame_.end() - 2);
  const uint16_t crc = static_cast<uint16_t>(frame_[kFrameHeader + length] | (frame_[kFrameHeader + length + 1] << 8));
  // The CRC covers length + 4 bytes: the command, three length bytes and the payload.
  const bool good = ChipCrc16(frame_.data() + 1, length + 4) == crc;
  // A long burst at a rate the loader cannot keep up with loses bytes in
  // its receive FIFO: what it checks is no longer what was sent.
  const double overrunAbove = faults_.OverrunAbove();
  // The overrun fault hits only frames longer than the receive FIFO, at rates more than 2% above
  // the threshold. With a threshold of 115200, rates up to about 117504 are safe.
  const bool overrun = overrunAbove > 0 && Baud() > overrunAbove * kSameRate && frame_.size() > kChipReceiveFifo;
  // Bad or overrun frames are recorded but get no answer at all.
  Record(FrameEvent(command, payload, !good ? "bad crc" : overrun ? "overrun" : ""), at);
  if (!good || overrun) return;
  // The reset fault counts only frames that passed the CRC and overrun checks.
  if (faults_.TakeResetAtFrame()) {
    Reset(at, "reset during a command");
    return;
  }
  if (faults_.TakeRefusal(command, payload)) return Answer({kChipNak}, at + kCommandTime);
  Execute(command, payload, at);
}

void DisplayChip::Execute(uint8_t command, const std::vector<uint8_t>& payload, kxsim::Ticks at) {
  const kxsim::Ticks t = at + kCommandTime;
  const std::optional<uint32_t> word = Word(payload);
  auto nak = [&] { Answer({kChipNak}, t); };
  switch (command) {
    case kSetDivisor:
      // A valid divisor has a non-zero whole part, a fraction below 64 and fits in 16 bits.
      if (!word || (*word >> 8) == 0 || (*word & 0xFF) >= 64 || *word > 0xFFFF) return nak();
      Answer({kAck}, t);
      nextDivisor_ = *word;
      // The ack goes at the old rate; the switch happens when the line back to the bridge goes
      // idle, right after the ack's last bit.
      rateSwitchAt_ = CeilTicks(toBridge_.IdleFrom());
      return;
    case kChipId:
    case kLoaderVersion:
    case kFlashSize: {
      if (!payload.empty()) return nak();
      // Identity queries answer with an ack followed by a response frame that carries a 4-byte
      // little-endian value.
      const uint32_t value = command == kChipId          ? kChipIdValue
                             : command == kLoaderVersion ? kLoaderVersionValue
                                                         : static_cast<uint32_t>(kChipFlashBytes);
      std::vector<uint8_t> data;
      PutLe(data, value, 4);
      std::vector<uint8_t> answer = {kAck};
      const std::vector<uint8_t> frame = ResponseFrame(command, data);
      answer.insert(answer.end(), frame.begin(), frame.end());
      return Answer(std::move(answer), t);
    }
    case kProgramMode:
      if (!word) return nak();
      programMode_ = *word;
      return Answer({kAck}, t);
    case kSetPointer:
      if (!word || *word >= flash_.size()) return nak();
      pointer_ = *word;
      return Answer({kAck}, t);
    case kErase: {
      // Erase needs a sector-aligned pointer and a non-zero sector count that fits in flash, and
      // it leaves the pointer where it is.
      if (!word || *word == 0 || pointer_ % kChipSectorBytes != 0 ||
          pointer_ + uint64_t{*word} * kChipSectorBytes > flash_.size())
        return nak();
      EraseSectors(pointer_, *word);
      Answer({kAck}, t);
      // Done follows one sector erase time per sector.
      return Answer({kDone}, t + kEraseSectorTime * *word);
    }
    case kProgram: {
      // Program takes 4 to 256 bytes in whole 4-byte words that fit in flash from the pointer.
      if (payload.size() < 4 || payload.size() > kMaxProgramBytes || payload.size() % 4 != 0 ||
          pointer_ + payload.size() > flash_.size())
        return nak();
      Answer({kAck}, t);
      // Programming time is one word time per 4 bytes, so 256 bytes take 64.
      const kxsim::Ticks programmed = t + kProgramWordTime * static_cast<kxsim::Ticks>(payload.size() / 4);
      // A general write failure leaves both flash and pointer untouched.
      if (faults_.TakeWriteFailure()) return Answer({kChipWriteFailed}, programmed);
      if (faults_.TakeCoveringWriteFailure(pointer_, payload.size())) {
        // A covering failure zeroes the first four bytes at the pointer and does not advance it.
        std::fill_n(flash_.begin() + pointer_, 4, 0x00);
        return Answer({kChipWriteFailed}, programmed);
      }
      // Flash cells only go from 1 to 0: what was not erased keeps its zeros.
      for (size_t i = 0; i < payload.size(); ++i) flash_[pointer_ + i] &= payload[i];
      // The pointer moves past the written bytes, so consecutive Program commands write one after
      // another.
      pointer_ += static_cast<uint32_t>(payload.size());
      return Answer({kDone}, programmed);
    }
    case kRead: {
      // Read takes 1 to kMaxFramePayload bytes inside flash and advances the pointer past them.
      if (!word || *word == 0 || *word > kMaxFramePayload || pointer_ + uint64_t{*word} > flash_.size()) return nak();
      const std::vector<uint8_t> data(flash_.begin() + pointer_, flash_.begin() + pointer_ + *word);
      pointer_ += *word;
      std::vector<uint8_t> answer = {kAck};
      const std::vector<uint8_t> frame = ResponseFrame(command, data);
      answer.insert(answer.end(), frame.begin(), frame.end());
      return Answer(std::move(answer), t);
    }
    default:
      // Commands not handled above go to the image-loading set, which returns false for unknown
      // ones so they get a nak.
      if (!ExecuteLoading(command, payload, t)) nak();
      return;
  }
}

void DisplayChip::EraseSectors(uint32_t from, uint32_t count) {
  const uint64_t end = from + uint64_t{count} * kChipSectorBytes;
  std::fill(flash_.begin() + from, flash_.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
  // An erase that overlaps the boot image range makes its boot record invalid.
  if (boot_.valid && boot_.address < end && from < uint64_t{boot_.address} + boot_.length) boot_.valid = false;
}

bool DisplayChip::ExecuteLoading(uint8_t command, const std::vector<uint8_t>& payload, kxsim::Ticks t) {
  const std::optional<uint32_t> word = Word(payload);
  auto done = [&](kxsim::Ticks after) {
    Answer({kAck}, t);
    Answer({kDone}, t + after);
  };
  auto wordInto = [&](uint32_t* field, uint64_t limit) {
    // Answers nak when the payload is not a 4-byte word or the word is at or above `limit`;
    // otherwise it stores the word and answers ack, then done.
    if (!word || *word >= limit) return Answer({kChipNak}, t);
    *field = *word;
    done(kCommandTime);
  };
  // A limit of 2^32 lets every 32-bit word through. The image length may equal the flash size,
  // while the address must stay below it and the CRC below 0x10000.
  constexpr uint64_t kAnyWord = uint64_t{1} << 32;
  switch (command) {
    case kSetClock: wordInto(&load_.clockHz, kAnyWord); return true;
    case kImageLength: wordInto(&load_.length, flash_.size() + 1); return true;
    case kImageCrc: wordInto(&load_.crc, 0x10000); return true;
    case kImageAddress: wordInto(&load_.address, flash_.size()); return true;
    case kSessionWord: wordInto(&load_.session, kAnyWord); return true;
    case kMapWordC: wordInto(&load_.mapWordC, kAnyWord); return true;
    case kMapWordD: wordInto(&load_.mapWordD, kAnyWord); return true;
    case kFlashInstructions:
      if (payload.size() != kFlashInstructionCount) {
        Answer({kChipNak}, t);
      } else {
        load_.flashInstructions = payload;
        done(kCommandTime);
      }
      return true;
    case kCheckImage: {
      if (!payload.empty()) {
        Answer({kChipNak}, t);
        return true;
      }
      const uint64_t end = uint64_t{load_.address} + load_.length;
      // A zero length, or a range that runs past flash, fails the check, just like a CRC mismatch.
      const bool matches = load_.length != 0 && end <= flash_.size() &&
                           ChipCrc16(flash_.data() + load_.address, load_.length) == load_.crc;
      // The check time is one command time plus half a millisecond per KiB, counting one extra
      // KiB. A length of 36864 bytes costs 37 half-milliseconds.
      const kxsim::Ticks checked = kCommandTime + kCheckKiBTime * static_cast<kxsim::Ticks>(load_.length / 1024 + 1);
      Answer({kAck}, t);
      if (!matches) {
        Answer({kChipCheckFailed}, t + checked);
        return true;
      }
      // A successful check replaces the boot record with the loaded settings.
      boot_ = ChipBootRecord{true, load_.address, load_.length, static_cast<uint16_t>(load_.crc)};
      Answer({kDone}, t + checked);
      return true;
    }
    case kStartApplication:
      if (!payload.empty()) {
        Answer({kChipNak}, t);
        return true;
      }
      Answer({kAck}, t);
      // The command is acked even without a valid boot record, and in that case the chip stays in
      // the loader.
      if (boot_.valid) {
        state_ = State::Application;
        startedApplication_ = true;
      }
      return true;
    default:
      // Returning false tells Execute to answer with a nak.
      return false;
  }
}

}  // namespace kxdev
