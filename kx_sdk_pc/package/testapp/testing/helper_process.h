// Helper processes for the tests under Wine: the running test program started
// again as "<program> --kx-helper <role> <tag> [arguments...]", so that a test
// can have a second client, an installer or a watcher in a process of its
// own. The test and its helper share a mailbox in named shared memory and five
// named events (ready, command, done, quit, notify), all made by the test
// before the helper starts, so that neither side can miss a signal.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kxtest {

// What the test and its helper share.
struct HelperMailbox {
  std::uint32_t Command;       // written by the test before it signals `command`
  std::uint32_t Result;        // written by the helper before it signals `done`
  volatile LONG Sequence;      // counted up by the helper with every report
  std::uint8_t Data[512];      // the command's data, or the helper's latest report
};

class HelperProcess {
 public:
  HelperProcess(const std::wstring& role, const std::vector<std::wstring>& arguments = {});
  // A helper still running is told to quit and waited for (then ended).
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The helper was started.
  bool Ok() const { return process_ != nullptr; }
  DWORD Id() const { return id_; }
  // Until the helper says it is ready; false when it ended first or after
  // `timeoutMs`, which only bounds a failure.
  bool WaitReady(DWORD timeoutMs = 30000);
  // Until the helper's next report; false as above.
  bool WaitReport(DWORD timeoutMs = 30000);
  const HelperMailbox& Mailbox() const { return *mailbox_; }
  // Sends a command with its data and returns the helper's result; ~0u when
  // the helper is gone or does not answer.
  std::uint32_t Call(std::uint32_t command, const void* data = nullptr, std::uint32_t size = 0);
  // Tells the helper to quit and returns its exit code; ~0u when it does not
  // end in time (it is ended then).
  DWORD Finish();

 private:
  bool WaitFor(HANDLE event, DWORD timeoutMs);
  HANDLE process_ = nullptr, mapping_ = nullptr;
  HANDLE ready_ = nullptr, command_ = nullptr, done_ = nullptr, quit_ = nullptr, notify_ = nullptr;
  HelperMailbox* mailbox_ = nullptr;
  DWORD id_ = 0;
};

class HelperSide;

// A role a test program's helpers can play: its name and what it does; its
// result is the helper's exit code.
struct HelperRole {
  const wchar_t* Name;
  int (*Run)(HelperSide& side);
};

// The helper's own side, given to its role.
class HelperSide {
 public:
  const std::vector<std::wstring>& Arguments() const { return arguments_; }
  HelperMailbox& Mailbox() { return *mailbox_; }
  void SignalReady();
  // Publishes what the role wrote into the mailbox's data as a report.
  void Report();
  HANDLE QuitEvent() const { return quit_; }
  // Answers commands with `serve` (command, data) until told to quit.
  void ServeCommands(const std::function<std::uint32_t(std::uint32_t, const std::uint8_t*)>& serve);

 private:
  friend bool RunHelperIfAsked(std::initializer_list<HelperRole> roles, int* exitCode);
  std::vector<std::wstring> arguments_;
  HelperMailbox* mailbox_ = nullptr;
  HANDLE ready_ = nullptr, command_ = nullptr, done_ = nullptr, quit_ = nullptr, notify_ = nullptr;
};

// When this program was started as a helper: plays the named role and returns
// true with its exit code (99 for an unknown role or missing objects). Call it
// first thing in main.
bool RunHelperIfAsked(std::initializer_list<HelperRole> roles, int* exitCode);

}  // namespace kxtest
