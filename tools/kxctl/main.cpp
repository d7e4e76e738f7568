// kxctl: the support engineer's tool for the wheel driver. It opens the
// device interfaces of the simulated wheels and speaks to the driver only
// through its control codes, as any program would.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd_modes.h"
#include "commands.h"
#include "core/product_identity.h"

namespace kxctl {
namespace {

// "all" expands to every type from 1 to QB70_PRODUCT_TYPE_COUNT. Otherwise each comma-separated
// piece must be a valid type: "3,5" gives {3, 5}, duplicates are kept, and a trailing comma as in
// "3," fails.
bool ParseSimList(const std::string& text, std::vector<unsigned>* types) {
  types->clear();
  if (text == "all") {
    for (unsigned t = 1; t <= QB70_PRODUCT_TYPE_COUNT; ++t) types->push_back(t);
    return true;
  }
  size_t start = 0;
  // The <= lets text ending in a comma produce a final empty piece, which ParseProductType then
  // rejects.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    unsigned type = 0;
    if (!ParseProductType(text.substr(start, end - start), &type)) return false;
    types->push_back(type);
    start = end + 1;
  }
  return true;
}

}  // namespace

int Fail(const std::string& message) {
  std::fprintf(stderr, "kxctl: %s\n", message.c_str());
  return kExitUsage;
}

// Reads base 10 only; empty text, trailing characters and values outside 1 to
// QB70_PRODUCT_TYPE_COUNT are refused, e.g. "0" and "12a".
bool ParseProductType(const std::string& text, unsigned* productType) {
  char* rest = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &rest, 10);
  if (text.empty() || *rest != 0 || value < 1 || value > QB70_PRODUCT_TYPE_COUNT) return false;
  *productType = static_cast<unsigned>(value);
  return true;
}

}  // namespace kxctl

int main(int argc, char** argv) {
  using namespace kxctl;
  CLI::App app{"kxctl: talks to the wheel driver through its device-control codes, on simulated wheels"};
  // fallthrough lets global options appear after the subcommand name.
  app.fallthrough();
  app.require_subcommand(1);
  Options options;
  std::string simList;
  app.add_option("--sim", simList,
                 "simulated wheels to plug in, by product type (1-28, comma separated) or 'all'; "
                 "default: one wheel of product type 18");
  app.add_option("--device", options.device, "which plugged device the command talks to (from 0)");
  app.add_option("--state", options.stateDir, "directory keeping the simulated devices' memories");
  app.add_option("--trace", options.traceFile, "write every exchange with the devices to FILE as JSON lines");
  app.add_flag("--events", options.events, "print the event log at exit");
  app.add_flag("--json", options.json, "machine-readable output");
  std::string hidList;
  CLI::Option* hidOption = app.add_option(
      "--sim-hid", hidList, "wheels in HID mode for the mode selector, by product type (10,11,12,14,18,20)");
  // Runs once every option is parsed and turns the list texts into Options; a ValidationError
  // thrown here lands in the ParseError handler below.
  app.parse_complete_callback([&] {
    // An empty --sim is skipped, so options.simulated stays empty.
    if (!simList.empty() && !ParseSimList(simList, &options.simulated))
      throw CLI::ValidationError("--sim", "takes product types 1 to 28 separated by commas, or 'all': " + simList);
    // --sim-hid is tested by its count rather than by its text, so an explicitly empty value still
    // goes to ParseHidList.
    if (hidOption->count() > 0 && !ParseHidList(hidList, &options.simulatedHid))
      throw CLI::ValidationError("--sim-hid", "takes product types 10, 11, 12, 14, 18 or 20 separated by commas");
    if (!options.stateDir.empty())
      throw CLI::ValidationError("--state", "keeping device memories across runs is not supported by this build");
  });

  // Set by the chosen subcommand's callback during parse; if no callback assigns it, main exits
  // with kExitUsage.
  Action action;
  AddProductCommands(app, options, action);
  AddDeviceCommands(app, options, action);
  AddPacketCommands(app, options, action);
  AddRawCommands(app, options, action);
  AddModeCommands(app, options, action);
  AddDisplayCommands(app, options, action);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(std::string(e.what()) + " (see kxctl --help)");
  }
  return action ? action() : kExitUsage;
}
