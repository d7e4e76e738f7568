// The stand-in SDK library, natively, behind the bridge's own forwarding code
// and request channel: the test application's calls cross the same scrambled
// requests as through the program's exports, and the library's write log
// tells what a page sent.
#pragma once

#include <cstdint>
#include <vector>

#include "app/sdk_table.h"
#include "sdklib/sim_library.h"

namespace kxapptest {

// One at a time: the table's functions reach the latest one made.
class StandInSdk {
 public:
  StandInSdk();  // the library with its three devices, its clock at `ms` 0, after the handshake
  ~StandInSdk();
  StandInSdk(const StandInSdk&) = delete;
  StandInSdk& operator=(const StandInSdk&) = delete;

  kxapp::SdkTable Table() const;
  void SetTime(uint64_t ms);
  uint32_t LastWriteSequence();
  std::vector<kxsim::SimPropertyWrite> WritesAfter(uint32_t sequence);
  kxsim::SimEffectSlot EffectSlot(uint32_t device, uint32_t slot);

  kxsim::SimLibrary* Library = nullptr;
  kxsim::SimJournal Journal{};
};

}  // namespace kxapptest
