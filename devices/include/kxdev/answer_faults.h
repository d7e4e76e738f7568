// Fault switches of a firmware model, for tests of the host's failure paths.
//
// An answer is what the device sends back for one command: a bulk IN packet
// (a bootloader answer, one memory packet of a stream) or, for a vendor
// request answered on the control pipe, the completion of that transfer.
// Answer faults queue up and apply in order, one to each following answer;
// the command itself still takes effect. Stalls apply to commands instead: a
// stalled command is refused by the endpoint and has no effect.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "kxdev/usb_wheel.h"
#include "kxsim/scheduler.h"
#include "kxsim/usb_bus.h"

namespace kxdev {

struct AnswerFault {
  enum class Kind {
    None,
    Drop,          // not sent at all
    Late,          // sent `delay` later in virtual time
    WrongEcho,     // the echoed address is one more than the one received
    BadFirstByte,  // the first byte is inverted (acknowledgement or packet code)
  };
  Kind kind = Kind::None;
  kxsim::Ticks delay = 0;
};

class AnswerFaults {
 public:
  // The next `count` answers are not sent.
  void DropAnswers(int count);
  // The next `count` answers are sent `delay` later.
  void AnswerLate(kxsim::Ticks delay, int count = 1);
  // The next `count` answers echo a wrong address (answers without an echo
  // are sent unchanged).
  void WrongEcho(int count = 1);
  // The next `count` answers carry an inverted first byte.
  void BadFirstByte(int count = 1);
  // The next `count` commands are stalled (bulk OUT packets or vendor requests).
  void StallCommands(int count = 1);
  // While silent the device sends no answer at all; commands still act.
  void SetSilent(bool silent);
  // Forgets every pending fault and leaves silence.
  void Clear();

  // ---- used by the models
  // True when the command at hand is to be stalled (uses up one stall).
  bool TakeStall();
  // The fault for the answer at hand (uses up one queued fault).
  AnswerFault TakeAnswerFault();

 private:
  void Queue(AnswerFault fault, int count);

  std::mutex mutex_;
  std::deque<AnswerFault> answers_;
  int stalls_ = 0;
  bool silent_ = false;
};

// Changes `packet` as `fault` asks: WrongEcho adds one to the little-endian
// echo of `echoWidth` bytes at `echoOffset` (no echo when `echoWidth` is 0);
// BadFirstByte inverts byte 0.
void CorruptAnswer(const AnswerFault& fault, std::vector<uint8_t>& packet, size_t echoOffset, size_t echoWidth);

// How long a model takes to answer on the bulk IN pipe: about one frame.
// Answers never reach the host inside the transfer that asked for them.
inline constexpr kxsim::Ticks kAnswerLatency = kxsim::Ms(1);

// Sends `packet` on the wheel's bulk IN pipe `latency` from now (at once
// when 0), under the next answer fault of `faults` (see CorruptAnswer for
// the echo).
void SendAnswerPacket(UsbWheel& wheel, AnswerFaults& faults, std::vector<uint8_t> packet, size_t echoOffset,
                      size_t echoWidth, kxsim::Ticks latency = kAnswerLatency);

// The same for a run of answers, each under the next answer fault, in
// order; answers due at the same moment go out together.
void SendAnswerPackets(UsbWheel& wheel, AnswerFaults& faults, std::vector<std::vector<uint8_t>> packets,
                       size_t echoOffset, size_t echoWidth, kxsim::Ticks latency = kAnswerLatency);

// A control transfer's reply under `fault`: dropped means the transfer never
// completes, late means it completes `delay` later.
kxsim::UsbReply ReplyUnder(const AnswerFault& fault, kxsim::UsbReply reply);

}  // namespace kxdev
