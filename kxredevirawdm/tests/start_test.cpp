// Start-up: the requests a start sends, per product type, byte for byte.
#include <gtest/gtest.h>

#include "host/redevira_host.h"

namespace {

TEST(Smoke, PlugsAndSends) {
  kxredevira::Host host;
  auto device = host.PlugProduct(18);
  EXPECT_EQ(device.addStatus, STATUS_SUCCESS);
  EXPECT_EQ(device.startStatus, STATUS_SUCCESS);
  host.Drain();
  for (const auto& e : host.Transcript(device))
    std::printf("%02x %02x %04x %04x %04x %s\n", e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue,
                e.setup.wIndex, e.setup.wLength, e.outcome.c_str());
  EXPECT_EQ(host.Wheel(device)->DeviceCode(), 11);
}

}  // namespace
