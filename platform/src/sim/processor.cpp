/*
 * Reports processor features and counts extended-state saves, all under mutex_. A feature is
 * reported only if the host has it and it has not been hidden. FailStateSaves sets how many later
 * saves fail, and StateSaved and StateRestored track how many saves are outstanding.
 */
#include "kxsim/processor.h"

#include "platform/kernel.h"

namespace kxsim {

namespace {
// Only AVX2 is ever probed, and only on x86-64 hosts; every other feature reads as absent.
bool HostHasFeature(ULONG feature) {
  switch (feature) {
    case PF_AVX2_INSTRUCTIONS_AVAILABLE:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    default:
      return false;
  }
}
}  // namespace

void Processor::HideFeature(ULONG feature) {
  std::lock_guard lock(mutex_);
  hidden_.insert(feature);
}

void Processor::ShowFeature(ULONG feature) {
  std::lock_guard lock(mutex_);
  hidden_.erase(feature);
}

bool Processor::HasFeature(ULONG feature) {
  std::lock_guard lock(mutex_);
  return hidden_.count(feature) == 0 && HostHasFeature(feature);
}

void Processor::FailStateSaves(int count) {
  std::lock_guard lock(mutex_);
  saveFailures_ = count;
}

// Each call consumes one requested failure until the count reaches zero.
bool Processor::TakeStateSaveFailure() {
  std::lock_guard lock(mutex_);
  if (saveFailures_ <= 0) return false;
  --saveFailures_;
  return true;
}

void Processor::StateSaved() {
  std::lock_guard lock(mutex_);
  ++outstandingSaves_;
}

void Processor::StateRestored() {
  std::lock_guard lock(mutex_);
  --outstandingSaves_;
}

int Processor::OutstandingStateSaves() {
  std::lock_guard lock(mutex_);
  return outstandingSaves_;
}

}  // namespace kxsim
