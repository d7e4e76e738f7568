// kxctl products / identify: the family's product table, and which product
// the driver makes of a hardware-id list.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "core/ioctl_codes.h"
#include "core/product_identity.h"
#include "device_calls.h"
#include "host/kxwbulk_host.h"
#include "kxdev/wheel_factory.h"

namespace kxctl {

namespace {

// Four uppercase hex digits of the low 16 bits, zero-padded: 0x1A2B3 prints "A2B3" and 0x1F prints
// "001F".
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// Both forms number rows from 1 and take the vendor column from QB70_FAMILY_VENDOR_ID rather than
// from the row.
int RunProducts(const Options& options) {
  if (options.json) {
    nlohmann::json rows = nlohmann::json::array();
    for (size_t row = 0; row < QB70_PRODUCT_TYPE_COUNT; ++row)
      rows.push_back({{"row", row + 1},
                      {"productType", QB70_PRODUCT_TABLE[row].ProductType},
                      {"vendorId", Hex4(QB70_FAMILY_VENDOR_ID)},
                      {"productId", Hex4(QB70_PRODUCT_TABLE[row].ProductId)}});
    std::printf("%s\n", rows.dump().c_str());
    return kExitOk;
  }
  std::printf("row  type  vendor  product\n");
  for (size_t row = 0; row < QB70_PRODUCT_TYPE_COUNT; ++row)
    std::printf("%3zu  %4u  %s    %s\n", row + 1, QB70_PRODUCT_TABLE[row].ProductType,
                Hex4(QB70_FAMILY_VENDOR_ID).c_str(), Hex4(QB70_PRODUCT_TABLE[row].ProductId).c_str());
  // The second vendor id appears only in the text form; the JSON rows carry the family vendor
  // alone.
  std::printf("(the descriptor check also accepts vendor %s)\n", Hex4(QB70_SECOND_VENDOR_ID).c_str());
  return kExitOk;
}

// The product types whose product id one of the hardware ids names.
std::vector<unsigned> Candidates(const std::vector<std::string>& ids) {
  // Types follow the order of the ids, then of the table, so a product id found in two ids adds
  // its types twice.
  std::vector<unsigned> types;
  for (const std::string& id : ids) {
    const size_t pid = id.find("PID_");
    if (pid == std::string::npos) continue;
    // Up to four characters after "PID_" are read as hex, so "...&PID_0A1B&REV_0100" gives 0x0A1B;
    // an id ending early, as "...PID_12", reads 0x12.
    const unsigned long productId = std::strtoul(id.substr(pid + 4, 4).c_str(), nullptr, 16);
    for (const QB70_PRODUCT_ROW& row : QB70_PRODUCT_TABLE)
      if (row.ProductId == productId) types.push_back(row.ProductType);
  }
  return types;
}

// A unit of `type` announced with the hardware ids; the product type the
// driver reports for it through its code, or 0 when it did not start.
ULONG TypeTheDriverReports(unsigned type, const std::vector<std::string>& ids) {
  // Each call builds its own host, so one candidate's plug leaves nothing behind in the next
  // candidate's driver.
  kxwbulk::Host host;
  std::unique_ptr<kxdev::UsbWheel> wheel = kxdev::MakeWheel(type);
  kxdev::DeviceIdentity identity = kxwbulk::IdentityOfProduct(type);
  // The user's list replaces the hardware ids the product would announce.
  identity.hardwareIds = kxdev::MultiString(ids);
  const kxdev::PluggedDevice device = host.bus->Plug(identity, wheel.get());
  // The host takes ownership of the wheel, keyed by its node; the pointer Plug received stays
  // valid because moving a unique_ptr leaves the object where it is.
  host.wheels.emplace_back(device.node, std::move(wheel));
  // Runs the simulated system's pending scheduled work before the device is opened.
  host.system.scheduler.Settle();
  HANDLE handle = nullptr;
  // A failed open and a failed request both give 0, which RunIdentify reads as no answer.
  if (!NT_SUCCESS(host.Open(device, &handle))) return 0;
  uint32_t reported = 0;
  const NTSTATUS status = CallWord(handle, IOCTL_QB70_GET_PRODUCT_TYPE, {}, &reported);
  kxsim::user::CloseHandle(handle);
  return NT_SUCCESS(status) ? reported : 0;
}

int RunIdentify(const Options& options, const std::vector<std::string>& ids) {
  ULONG productType = 0;
  // The first candidate whose driver reports a nonzero type wins; with no candidates at all,
  // productType stays 0.
  for (unsigned candidate : Candidates(ids)) {
    productType = TypeTheDriverReports(candidate, ids);
    if (productType != 0) break;
  }
  if (productType == 0) {
    // Only after every candidate has failed does a too-short id get its own message, ahead of the
    // generic one.
    for (const std::string& id : ids)
      if (id.size() < 2) return Fail("the hardware id '" + id + "' is shorter than 2 characters and ends the list");
    return Fail("no product of the family matches these hardware ids");
  }
  if (options.json)
    std::printf("%s\n", nlohmann::json({{"productType", productType}}).dump().c_str());
  else
    std::printf("product type %u\n", productType);
  return kExitOk;
}

}  // namespace

void AddProductCommands(CLI::App& app, const Options& options, Action& action) {
  app.add_subcommand("products", "list the product identification table")->callback([&] {
    action = [&] { return RunProducts(options); };
  });
  auto* identify = app.add_subcommand("identify", "the product type the driver makes of a hardware-id list");
  // The vector sits in a shared_ptr captured by value, so it outlives this function; options and
  // action are captured by reference and must outlive the parse and the run.
  auto ids = std::make_shared<std::vector<std::string>>();
  identify->add_option("HWID", *ids, "hardware ids, in the order the bus reports them")->required();
  identify->callback([&, ids] { action = [&, ids] { return RunIdentify(options, *ids); }; });
}

}  // namespace kxctl
