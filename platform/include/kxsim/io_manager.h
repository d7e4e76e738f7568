// The I/O manager's records of the handles programs hold and of the requests
// they made on them, one set per simulated system. Programs use them through
// kxsim/user_mode.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kxsim {

class IoManager {
 public:
  IoManager();
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // What a new system buffer holds before the input is copied in. The
  // platform does not clear the pool it takes it from, so a driver that
  // reports bytes it never wrote hands these to the program. 0xCC unless set.
  void SetSystemBufferFill(uint8_t fill) { fill_ = fill; }
  uint8_t SystemBufferFill() const { return fill_; }

  size_t OpenHandles();
  // Requests sent and not yet completed.
  size_t RunningRequests();

  struct Tables;
  Tables& tables() { return *tables_; }

 private:
  std::unique_ptr<Tables> tables_;
  std::atomic<uint8_t> fill_{0xCC};
};

}  // namespace kxsim
