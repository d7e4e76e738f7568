// kxctl: the support engineer's tool for the wheel driver, run against the
// simulated wheels of the driver host.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd_modes.h"
#include "commands.h"
#include "core/product_identity.h"

namespace kxctl {
namespace {

const Command kCommands[] = {
    {"products", "[--json]", "list the product identification table", RunProducts},
    {"identify", "[--json] HWID...", "product type that a hardware-id list identifies", RunIdentify},
    {"events", "[--json]", "plug the --sim devices into a fresh host and print the event log", RunEvents},
    {"report", "", "plug the --sim devices and report what the driver made of each", RunReport},
    {"caps", "--product N [--json|--hex]", "capability records of a unit of product type N (--hex: raw bytes)",
     RunCaps},
    {"modes", "[--json]", "plug the --sim-hid wheels under the mode selector; what it sent, what they answered",
     [](const Options& options, const std::vector<std::string>& args) {
       return args.empty() ? RunModes(options.simulatedHid, options.json) : Fail("modes takes no arguments");
     }},
};

void PrintHelp(FILE* out) {
  std::fprintf(out,
               "usage: kxctl [--sim N[,N...]|all] COMMAND [ARGS]\n"
               "\n"
               "Options:\n"
               "  --sim LIST   simulated wheels to plug in, by product type (1-28), or 'all'\n"
               "  --sim-hid LIST  wheels in HID mode for the mode selector (types 10,11,12,14,18,20)\n"
               "  --json       machine-readable output (where the command offers it)\n"
               "  -h, --help   this text\n"
               "\n"
               "Commands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-9s %-26s %s\n", c.name, c.usage, c.summary);
}

bool ParseSimList(const std::string& text, std::vector<unsigned>* types) {
  if (text == "all") {
    for (unsigned t = 1; t <= QB70_PRODUCT_TYPE_COUNT; ++t) types->push_back(t);
    return true;
  }
  size_t start = 0;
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
  return 1;
}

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
  Options options;
  const Command* command = nullptr;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintHelp(stdout);
      return 0;
    }
    if (arg == "--json") {
      options.json = true;
    } else if (arg == "--sim" || arg.rfind("--sim=", 0) == 0) {
      std::string list;
      if (arg == "--sim") {
        if (++i >= argc) return Fail("--sim needs a list of product types");
        list = argv[i];
      } else {
        list = arg.substr(6);
      }
      if (!ParseSimList(list, &options.simulated))
        return Fail("--sim takes product types 1 to 28 separated by commas, or 'all': " + list);
    } else if (arg == "--sim-hid") {
      if (++i >= argc || !ParseHidList(argv[i], &options.simulatedHid))
        return Fail("--sim-hid takes product types 10, 11, 12, 14, 18 or 20 separated by commas");
    } else if (command == nullptr && arg.rfind("-", 0) != 0) {
      for (const Command& c : kCommands)
        if (arg == c.name) command = &c;
      if (command == nullptr) return Fail("unknown command '" + arg + "' (see kxctl --help)");
    } else if (command != nullptr) {
      args.push_back(arg);
    } else {
      return Fail("unknown option '" + arg + "' (see kxctl --help)");
    }
  }
  if (command == nullptr) {
    PrintHelp(stderr);
    return 1;
  }
  return command->run(options, args);
}
