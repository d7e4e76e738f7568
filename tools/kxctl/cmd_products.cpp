// kxctl products / identify: the identification table and the add-time rule.
#include <cstdio>

#include "commands.h"
#include "core/identification.h"
#include "core/product_identity.h"
#include "json.h"
#include "kxdev/bus.h"
#include "kxsim/system.h"

namespace kxctl {

int RunProducts(const Options& options, const std::vector<std::string>& args) {
  if (!args.empty()) return Fail("products takes no arguments");
  if (options.json) {
    Json json;
    json.BeginArray();
    for (size_t row = 0; row < QB70_PRODUCT_TYPE_COUNT; ++row) {
      json.BeginObject()
          .Key("row").Unsigned(row + 1)
          .Key("productType").Unsigned(QB70_PRODUCT_TABLE[row].ProductType)
          .Key("vendorId").String(Hex4(QB70_FAMILY_VENDOR_ID))
          .Key("productId").String(Hex4(QB70_PRODUCT_TABLE[row].ProductId))
          .EndObject();
    }
    json.EndArray();
    std::printf("%s\n", json.Text().c_str());
    return 0;
  }
  std::printf("row  type  vendor  product\n");
  for (size_t row = 0; row < QB70_PRODUCT_TYPE_COUNT; ++row)
    std::printf("%3zu  %4u  %s    %s\n", row + 1, QB70_PRODUCT_TABLE[row].ProductType,
                Hex4(QB70_FAMILY_VENDOR_ID).c_str(), Hex4(QB70_PRODUCT_TABLE[row].ProductId).c_str());
  std::printf("(the descriptor check also accepts vendor %s)\n", Hex4(QB70_SECOND_VENDOR_ID).c_str());
  return 0;
}

int RunIdentify(const Options& options, const std::vector<std::string>& args) {
  if (args.empty()) return Fail("identify needs at least one hardware id");
  ULONG productType = 0;
  NTSTATUS status;
  {
    kxsim::System system;
    kxsim::DeviceNode& node = system.CreateDeviceNode("USB\\VID_0000&PID_0000", "1&1&0&1", kxdev::MultiString(args));
    status = QB70utils_determineProductType(&node.pdo, &productType);
    system.DestroyDeviceNode(node);
  }
  if (!NT_SUCCESS(status)) {
    for (const std::string& id : args)
      if (id.size() < 2) return Fail("the hardware id '" + id + "' is shorter than 2 characters and ends the list");
    return Fail("no product of the family matches these hardware ids");
  }
  if (options.json)
    std::printf("{\"productType\":%u}\n", productType);
  else
    std::printf("product type %u\n", productType);
  return 0;
}

}  // namespace kxctl
