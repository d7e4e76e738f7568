/*
 * Injects one-shot faults into a simulated device's answers and applies them as each answer goes
 * out. Each Queue call, through the named shortcuts, appends entries under the mutex.
 * TakeAnswerFault hands them out first in, first out, one per answer, but while silent it returns
 * Drop without using up the queue. SendAnswerPacket and SendAnswerPackets take a fault per packet
 * and then drop, corrupt or delay the packet before passing it to the wheel's Send, SendAfter or
 * SendAllAfter. ReplyUnder applies a fault to a control reply instead, and stalls are a separate
 * counter that TakeStall uses up one at a time.
 */
#include "kxdev/answer_faults.h"

namespace kxdev {

void AnswerFaults::Queue(AnswerFault fault, int count) {
  std::lock_guard lock(mutex_);
  // A count of zero or less queues nothing, and every copy is the same fault, so DropAnswers(3)
  // drops the next three answers in a row.
  for (int i = 0; i < count; ++i) answers_.push_back(fault);
}

void AnswerFaults::DropAnswers(int count) { Queue({AnswerFault::Kind::Drop, 0}, count); }

void AnswerFaults::AnswerLate(kxsim::Ticks delay, int count) { Queue({AnswerFault::Kind::Late, delay}, count); }

void AnswerFaults::WrongEcho(int count) { Queue({AnswerFault::Kind::WrongEcho, 0}, count); }

void AnswerFaults::BadFirstByte(int count) { Queue({AnswerFault::Kind::BadFirstByte, 0}, count); }

void AnswerFaults::StallCommands(int count) {
  std::lock_guard lock(mutex_);
  stalls_ += count;
}

void AnswerFaults::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

void AnswerFaults::Clear() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  stalls_ = 0;
  silent_ = false;
}

bool AnswerFaults::TakeStall() {
  std::lock_guard lock(mutex_);
  // The counter never goes below zero; a wheel calls this once per bulk transfer, so
  // StallCommands(2) stalls the next two.
  if (stalls_ == 0) return false;
  --stalls_;
  return true;
}

AnswerFault AnswerFaults::TakeAnswerFault() {
  std::lock_guard lock(mutex_);
  // Silence takes priority and leaves queued faults in place, so they apply to the first answers
  // sent after SetSilent(false).
  if (silent_) return {AnswerFault::Kind::Drop, 0};
  // With an empty queue the answer goes out under a value-initialized fault.
  if (answers_.empty()) return {};
  const AnswerFault fault = answers_.front();
  answers_.pop_front();
  return fault;
}

void CorruptAnswer(const AnswerFault& fault, std::vector<uint8_t>& packet, size_t echoOffset, size_t echoWidth) {
  // All eight bits of the first byte are flipped, for example 0x10 becomes 0xEF.
  if (fault.kind == AnswerFault::Kind::BadFirstByte && !packet.empty()) packet[0] ^= 0xFF;
  // WrongEcho changes nothing if the echo field does not fit inside the packet; otherwise it adds
  // one with carry, so echo bytes FF 00 at offset 2 become 00 01.
  if (fault.kind != AnswerFault::Kind::WrongEcho || echoWidth == 0 || packet.size() < echoOffset + echoWidth) return;
  // Add one with carry across the echo's bytes (little-endian).
  for (size_t i = echoOffset; i < echoOffset + echoWidth; ++i)
    if (++packet[i] != 0) break;
}

void SendAnswerPacket(UsbWheel& wheel, AnswerFaults& faults, std::vector<uint8_t> packet, size_t echoOffset,
                      size_t echoWidth, kxsim::Ticks latency) {
  const AnswerFault fault = faults.TakeAnswerFault();
  if (fault.kind == AnswerFault::Kind::Drop) return;
  CorruptAnswer(fault, packet, echoOffset, echoWidth);
  // A Late fault adds its delay on top of the device's own latency; a zero total sends at once
  // instead of scheduling.
  const kxsim::Ticks delay = latency + (fault.kind == AnswerFault::Kind::Late ? fault.delay : 0);
  if (delay == 0)
    wheel.Send(std::move(packet));
  else
    wheel.SendAfter(delay, std::move(packet));
}

void SendAnswerPackets(UsbWheel& wheel, AnswerFaults& faults, std::vector<std::vector<uint8_t>> packets,
                       size_t echoOffset, size_t echoWidth, kxsim::Ticks latency) {
  // Packets that are on time are gathered so they leave together in their original order, while
  // Late ones are scheduled one by one at their own later time.
  std::vector<std::vector<uint8_t>> onTime;
  for (std::vector<uint8_t>& packet : packets) {
    const AnswerFault fault = faults.TakeAnswerFault();
    if (fault.kind == AnswerFault::Kind::Drop) continue;
    CorruptAnswer(fault, packet, echoOffset, echoWidth);
    if (fault.kind == AnswerFault::Kind::Late)
      wheel.SendAfter(latency + fault.delay, std::move(packet));
    else
      onTime.push_back(std::move(packet));
  }
  // With no latency the on-time packets go out at once, one by one; otherwise they share one
  // scheduled batch, which is skipped when every packet was dropped or delayed.
  if (latency == 0) {
    for (std::vector<uint8_t>& packet : onTime) wheel.Send(std::move(packet));
  } else if (!onTime.empty()) {
    wheel.SendAllAfter(latency, std::move(onTime));
  }
}

// Only a Drop, Late or BadFirstByte fault changes the reply; WrongEcho has no echo field to alter
// here and passes the reply through as it is.
kxsim::UsbReply ReplyUnder(const AnswerFault& fault, kxsim::UsbReply reply) {
  switch (fault.kind) {
    case AnswerFault::Kind::Drop:
      return kxsim::UsbReply::NoAnswer();
    case AnswerFault::Kind::Late:
      reply.kind = kxsim::UsbReply::Kind::Late;
      reply.delay = fault.delay;
      return reply;
    case AnswerFault::Kind::BadFirstByte:
      if (!reply.data.empty()) reply.data[0] ^= 0xFF;
      return reply;
    case AnswerFault::Kind::WrongEcho:
    case AnswerFault::Kind::None:
      return reply;
  }
  // Reached only for a kind value outside the enumerators listed above.
  return reply;
}

}  // namespace kxdev
