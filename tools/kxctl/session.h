// The simulated machine kxctl talks to: the driver loaded, the --sim wheels
// plugged in, and the device interfaces a program finds there. When it ends
// it writes the --trace file and prints the event log for --events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "host/kxwbulk_host.h"

namespace kxctl {

class Session {
 public:
  // Plugs the --sim wheels (one of the display product when none is given).
  explicit Session(const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The plugged devices, in --sim order.
  size_t DeviceCount() const { return devices_.size(); }
  const kxdev::PluggedDevice& Device(size_t index) const { return devices_[index]; }
  unsigned SimulatedType(size_t index) const { return types_[index]; }
  // The device interface of a plugged device (empty when it has none
  // enabled: not started, or gone).
  std::u16string InterfaceOf(size_t index);

  // Opens --device through its interface; on failure prints why and
  // returns null.
  HANDLE OpenChosen();
  // Opens device `index`; the open's status.
  NTSTATUS Open(size_t index, HANDLE* handle);

  kxwbulk::Host& host() { return *host_; }

 private:
  void WriteTrace();
  void PrintEvents();

  const Options& options_;
  std::unique_ptr<kxwbulk::Host> host_;
  std::vector<kxdev::PluggedDevice> devices_;
  std::vector<unsigned> types_;
  std::vector<HANDLE> opened_;
};

}  // namespace kxctl
