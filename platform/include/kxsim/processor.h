// The simulated processor's optional features and the saves of its extended
// register state. A test can make the machine lack a feature the host has,
// or make saving the extended state fail, to drive the paths a driver takes
// on other machines.
#pragma once

#include <mutex>
#include <set>

#include "platform/nt_types.h"

namespace kxsim {

class Processor {
 public:
  // Features are those of the host processor unless hidden here.
  void HideFeature(ULONG feature);
  void ShowFeature(ULONG feature);
  bool HasFeature(ULONG feature);
  // The next `count` saves of the extended state fail.
  void FailStateSaves(int count);

  // ---- used by the kernel routines
  bool TakeStateSaveFailure();
  void StateSaved();
  void StateRestored();
  // Saves not yet restored (a leak when the system goes).
  int OutstandingStateSaves();

 private:
  std::mutex mutex_;
  std::set<ULONG> hidden_;
  int saveFailures_ = 0;
  int outstandingSaves_ = 0;
};

}  // namespace kxsim
