// Faults of a flash-programming session that strike at a given flash block:
// the unit stops answering (it hangs), answers late, or leaves the bus.
// Blocks are counted over the flash write commands a bootloader receives, or
// the data packets a vendor-request firmware takes while a write is open,
// from the moment a fault is armed.
#pragma once

#include <climits>
#include <mutex>

#include "kxsim/scheduler.h"

namespace kxdev {

class FlashSessionFaults {
 public:
  // From the `block`-th flash block on (1 = the next one) the unit takes no
  // command and sends nothing, until it is powered again.
  void StopAcknowledgingAtBlock(int block);
  // The answers to `count` flash blocks from the `block`-th on come `delay`
  // later than usual.
  void AnswerLateFromBlock(int block, kxsim::Ticks delay, int count = INT_MAX);
  // The unit leaves the bus when the `block`-th flash block arrives.
  void DisappearAtBlock(int block);
  void Clear();

  // What happens to the flash block that has just arrived.
  struct Decision {
    enum class Kind { Normal, Hang, Late, Disappear };
    Kind kind = Kind::Normal;
    kxsim::Ticks delay = 0;
  };
  Decision OnFlashBlock();

 private:
  std::mutex mutex_;
  int blocks_ = 0;          // flash blocks seen since the faults were armed
  int hangAt_ = 0;          // 0: not armed
  int disappearAt_ = 0;
  int lateFrom_ = 0;
  int lateCount_ = 0;
  kxsim::Ticks lateDelay_ = 0;
};

}  // namespace kxdev
