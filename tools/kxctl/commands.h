// kxctl's commands. Each takes its arguments after the command name and the
// global options, writes its result on stdout and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace kxctl {

struct Options {
  bool json = false;
  std::vector<unsigned> simulated;  // product types given with --sim
  std::vector<unsigned> simulatedHid;  // HID-mode wheels given with --sim-hid
};

struct Command {
  const char* name;
  const char* usage;     // arguments after the name
  const char* summary;   // one line for the help text
  int (*run)(const Options& options, const std::vector<std::string>& args);
};

// Errors go to stderr with the program's name; the status is 1.
int Fail(const std::string& message);
// A product type in decimal, 1 to 28; false for anything else.
bool ParseProductType(const std::string& text, unsigned* productType);

int RunProducts(const Options& options, const std::vector<std::string>& args);
int RunIdentify(const Options& options, const std::vector<std::string>& args);
int RunEvents(const Options& options, const std::vector<std::string>& args);
int RunReport(const Options& options, const std::vector<std::string>& args);
int RunCaps(const Options& options, const std::vector<std::string>& args);

}  // namespace kxctl
