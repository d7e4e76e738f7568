// kxctl ioctl / usb / reg-read: any control code with raw buffers, the USB
// utility codes, and the driver's registry read.
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "core/ioctl_codes.h"
#include "device_calls.h"
#include "record_fields.h"
#include "session.h"
#include "transport/usb_requests.h"

namespace kxctl {

namespace {

// Caps --out at 1 << 20 = 1048576 bytes.
constexpr size_t kMaxOutput = 1 << 20;
constexpr uint16_t kStringLanguage = 0x0409;  // the only language the driver asks strings in

// The outcome of one code: one JSON object, or a line for people. Exit 0
// on success, 2 when the request completed with a failure.
int Report(const Options& options, ULONG code, const kxsim::user::IoResult& result) {
  // The code prints as "0x%X", so 2236416 shows as "0x222000"; the output bytes appear as one
  // unbroken lowercase hex string, and information is the byte count the request reported.
  char codeText[16];
  std::snprintf(codeText, sizeof codeText, "0x%X", code);
  const std::string out = HexBytes(result.output);
  if (options.json) {
    const nlohmann::ordered_json object = {{"code", codeText},
                                   {"status", StatusHex(result.status)},
                                   {"statusName", StatusName(result.status)},
                                   {"information", result.information},
                                   {"out", out}};
    std::printf("%s\n", object.dump().c_str());
  } else {
    std::printf("code %s: %s (%s), %llu bytes\n", codeText, StatusName(result.status).c_str(),
                StatusHex(result.status).c_str(), static_cast<unsigned long long>(result.information));
    if (!out.empty()) std::printf("%s\n", out.c_str());
  }
  // NT_SUCCESS also holds for informational statuses such as STATUS_PENDING, so those exit 0 as
  // well.
  return NT_SUCCESS(result.status) ? kExitOk : kExitFailedRequest;
}

int RunCode(const Options& options, ULONG code, const std::vector<uint8_t>& input, size_t outputLength) {
  Session session(options);
  // A device that cannot be opened ends with kExitUsage before any request is sent.
  HANDLE h = session.OpenChosen();
  if (h == nullptr) return kExitUsage;
  return Report(options, code, Call(h, code, input, outputLength));
}

int RunIoctl(const Options& options, const std::string& codeText, const std::string& inHex, uint64_t outputLength) {
  uint64_t code = 0;
  // Anything above 32 bits, such as 0x100000000, is refused because the code goes out as a ULONG.
  if (!ParseNumber(codeText, &code) || code > 0xFFFFFFFFu) return Fail("no control code '" + codeText + "'");
  std::vector<uint8_t> input;
  // An empty --in parses to no bytes, so the request is sent without input.
  if (!ParseHexBytes(inHex, &input)) return Fail("--in takes hex bytes: '" + inHex + "'");
  // The default --out of 0 sends no output buffer.
  if (outputLength > kMaxOutput) return Fail("--out is at most " + std::to_string(kMaxOutput) + " bytes");
  return RunCode(options, static_cast<ULONG>(code), input, outputLength);
}

// Descriptor kinds by name, and the selector the driver's code takes.
struct DescriptorKind {
  const char* name;
  ULONG selector;
};
const DescriptorKind kDescriptorKinds[] = {
    {"device", QB70_SELECTOR_DEVICE},        {"configuration", QB70_SELECTOR_CONFIGURATION},
    {"string", QB70_SELECTOR_STRING},        {"dfu-interface", QB70_SELECTOR_DFU_INTERFACE},
    {"dfu-functional", QB70_SELECTOR_DFU_FUNCTIONAL},
};

int RunDescriptor(const Options& options, const std::string& type, unsigned index, const std::string& language) {
  const DescriptorKind* kind = nullptr;
  // The names are distinct, so at most one entry matches and the loop needs no early exit.
  for (const DescriptorKind& k : kDescriptorKinds)
    if (type == k.name) kind = &k;
  if (kind == nullptr)
    return Fail("no descriptor type '" + type + "' (device, configuration, string, dfu-interface, dfu-functional)");
  // The index is stored in a UCHAR, so 256 and above are refused rather than wrapped.
  if (index > 255) return Fail("the descriptor index is 0 to 255");
  // The language is optional and is only checked: any text that parses to 0x0409, such as "1033",
  // passes. The selector built below carries only the kind and the index.
  if (!language.empty()) {
    uint64_t lang = 0;
    if (!ParseNumber(language, &lang) || lang != kStringLanguage)
      return Fail("the driver reads string descriptors in language 0x0409 only: '" + language + "'");
  }
  // Zero-initialised so that every selector field not set below is 0; the struct's bytes are then
  // copied as the raw input.
  QB70_DESCRIPTOR_SELECTOR selector{};
  selector.Selector = kind->selector;
  selector.StringIndex = static_cast<UCHAR>(index);
  std::vector<uint8_t> input(sizeof selector);
  std::memcpy(input.data(), &selector, sizeof selector);
  // Room for the longest string descriptor and configuration.
  return RunCode(options, IOCTL_QB70_DFU_GET_DESCRIPTOR, input, kind->selector == QB70_SELECTOR_STRING ? 512 : 4096);
}

// The length is checked against QB70_REGISTRY_NAME_UNITS; an empty name is refused before anything
// is sent.
int RunRegistryRead(const Options& options, const std::string& name) {
  if (name.empty() || name.size() > QB70_REGISTRY_NAME_UNITS) return Fail("a value name has 1 to 128 characters");
  QB70_REGISTRY_READ_REQUEST request{};
  // Each byte of the name becomes one ValueName unit unchanged, so a multibyte UTF-8 character
  // turns into several units. Because the request is zeroed, the units after a shorter name stay
  // 0.
  for (size_t i = 0; i < name.size(); ++i) request.ValueName[i] = static_cast<unsigned char>(name[i]);
  request.Kind = QB70_REGISTRY_READ_DWORD;
  std::vector<uint8_t> input(sizeof request);
  std::memcpy(input.data(), &request, sizeof request);
  // The output buffer holds exactly one ULONG, the DWORD that the QB70_REGISTRY_READ_DWORD kind
  // asks for.
  return RunCode(options, IOCTL_QB70_DFU_READ_REGISTRY_VALUE, input, sizeof(ULONG));
}

}  // namespace

// Each callback only stores an Action; main runs it after parsing. Argument storage lives in
// shared_ptrs captured by value, while options and action are captured by reference.
void AddRawCommands(CLI::App& app, const Options& options, Action& action) {
  auto* ioctl = app.add_subcommand("ioctl", "send any control code with a raw input and an output size");
  auto code = std::make_shared<std::string>();
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<uint64_t>(0);
  ioctl->add_option("CODE", *code, "the control code (0x222000, or decimal)")->required();
  ioctl->add_option("--in", *in, "input bytes in hex");
  ioctl->add_option("--out", *out, "output buffer size in bytes");
  ioctl->callback([&, code, in, out] { action = [&, code, in, out] { return RunIoctl(options, *code, *in, *out); }; });

  auto* usb = app.add_subcommand("usb", "the USB utility codes");
  // Giving usb with no subcommand, or with two, is a parse error.
  usb->require_subcommand(1);
  auto* descriptor = usb->add_subcommand("descriptor", "read a descriptor through the driver");
  auto type = std::make_shared<std::string>();
  auto index = std::make_shared<unsigned>(0);
  auto language = std::make_shared<std::string>();
  descriptor->add_option("TYPE", *type, "device, configuration, string, dfu-interface or dfu-functional")->required();
  descriptor->add_option("INDEX", *index, "descriptor index (strings)")->required();
  descriptor->add_option("LANG", *language, "language id of a string (0x0409)");
  descriptor->callback([&, type, index, language] {
    action = [&, type, index, language] { return RunDescriptor(options, *type, *index, *language); };
  });
  usb->add_subcommand("reset-port", "reset the device's port (the driver does not report the outcome)")->callback([&] {
    // Neither port code takes input or an output buffer, so Report prints just the status line.
    action = [&] { return RunCode(options, IOCTL_QB70_DFU_RESET_PORT, {}, 0); };
  });
  usb->add_subcommand("cycle-port", "cycle the device's port (the driver does not report the outcome)")->callback([&] {
    action = [&] { return RunCode(options, IOCTL_QB70_DFU_CYCLE_PORT, {}, 0); };
  });

  auto* reg = app.add_subcommand("reg-read", "read a DWORD setting of the driver's Parameters key");
  auto name = std::make_shared<std::string>();
  reg->add_option("NAME", *name, "the value name")->required();
  reg->callback([&, name] { action = [&, name] { return RunRegistryRead(options, *name); }; });
}

}  // namespace kxctl
