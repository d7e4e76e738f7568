// kxctl's command line: the global options every command sees, and one
// registration routine per command group. A group adds its subcommands to
// the application; the one the user named runs after parsing.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kxctl {

struct Options {
  bool json = false;
  std::vector<unsigned> simulated;  // product types of --sim; empty: none given
  std::vector<unsigned> simulatedHid;  // HID-mode wheels of --sim-hid, for the mode selector
  unsigned device = 0;              // --device
  std::string stateDir;             // --state (not supported yet: refused)
  std::string traceFile;            // --trace
  bool events = false;              // --events
};

// What the chosen subcommand runs; returns the exit status.
using Action = std::function<int()>;

void AddProductCommands(CLI::App& app, const Options& options, Action& action);
void AddDeviceCommands(CLI::App& app, const Options& options, Action& action);
void AddPacketCommands(CLI::App& app, const Options& options, Action& action);
void AddRawCommands(CLI::App& app, const Options& options, Action& action);
void AddModeCommands(CLI::App& app, const Options& options, Action& action);
void AddDisplayCommands(CLI::App& app, const Options& options, Action& action);

// Exit statuses: 0 success, 1 usage or set-up error, 2 a request completed
// with a failure status.
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitFailedRequest = 2;

// Writes "kxctl: message" on stderr; returns kExitUsage.
int Fail(const std::string& message);
// A product type in decimal, 1 to 28; false for anything else.
bool ParseProductType(const std::string& text, unsigned* productType);

}  // namespace kxctl
