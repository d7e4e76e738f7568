/*
 * Schedules faults for a flash session by block count. Each setter turns a block offset into an
 * absolute block number, counted from the blocks already seen, and OnFlashBlock checks
 * disappearance first, then hanging, then a limited run of late answers. A target of zero means
 * unset.
 */
#include "kxdev/flash_session_faults.h"

namespace kxdev {

void FlashSessionFaults::StopAcknowledgingAtBlock(int block) {
  std::lock_guard lock(mutex_);
  hangAt_ = blocks_ + block;
}

void FlashSessionFaults::AnswerLateFromBlock(int block, kxsim::Ticks delay, int count) {
  std::lock_guard lock(mutex_);
  lateFrom_ = blocks_ + block;
  lateCount_ = count;
  lateDelay_ = delay;
}

void FlashSessionFaults::DisappearAtBlock(int block) {
  std::lock_guard lock(mutex_);
  disappearAt_ = blocks_ + block;
}

void FlashSessionFaults::Clear() {
  std::lock_guard lock(mutex_);
  // Clear leaves blocks_ running, so later offsets still count from every block seen so far.
  hangAt_ = disappearAt_ = lateFrom_ = lateCount_ = 0;
  lateDelay_ = 0;
}

FlashSessionFaults::Decision FlashSessionFaults::OnFlashBlock() {
  std::lock_guard lock(mutex_);
  // Blocks are numbered from 1: with blocks_ at 4, AnswerLateFromBlock(2, d, 3) sets lateFrom_ to
  // 6, and blocks 6, 7 and 8 get delay d.
  const int block = ++blocks_;
  if (disappearAt_ != 0 && block >= disappearAt_) return {Decision::Kind::Disappear, 0};
  if (hangAt_ != 0 && block >= hangAt_) return {Decision::Kind::Hang, 0};
  if (lateFrom_ != 0 && block >= lateFrom_ && lateCount_ > 0) {
    --lateCount_;
    return {Decision::Kind::Late, lateDelay_};
  }
  return {};
}

}  // namespace kxdev
