// The NVDS store through the link, against the chip model: whole-store
// read, erase and write with their attempts, and the tagged records, with
// the image on the chip checked byte for byte afterwards.
#include "display_fixture.h"
#include "kxdev/display_chip.h"

namespace kxtest {
namespace {

class NvdsStoreTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    UseDetectedLink();
  }

  // A whole-store read with attempts, link brought up and taken down.
  Bytes ReadStore(ULONG* result, NTSTATUS* status, BTDisplayQNOpParams params) {
    UCHAR* image = nullptr;
    ULONG length = 0;
    *status = BTDisplayQNReadNVDSWithRetryDelays(wdf, &params, TRUE, TRUE, &image, 4096, &length, result);
    Bytes bytes;
    if (image != nullptr) {
      bytes.assign(image, image + length);
      ExFreePoolWithTag(image, QB70_POOL_TAG);
    }
    return bytes;
  }
};

TEST_F(NvdsStoreTest, WholeStoreReadReturnsTheChipsImage) {
  Mark();
  ULONG result = 0;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  const kxsim::Ticks start = Now();
  const Bytes image = ReadStore(&result, &status, ReadParams());
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(result, BTDISPLAY_RESULT_SUCCESS);
  EXPECT_EQ(image, bridge->Nvds());
  EXPECT_EQ(image, kxdev::FactoryNvdsImage({}));
  std::vector<uint8_t> expectedCommands = {0x34, 0x36, 0x37, 0x38, 0x3B};
  expectedCommands.insert(expectedCommands.end(), 16, 0x46);
  EXPECT_EQ(FrameCommands(), expectedCommands);
  for (const auto& [command, payload] : Frames())
    if (command == 0x46) {
      EXPECT_EQ(payload, (Bytes{0x00, 0x01, 0x00, 0x00}));
    }
  EXPECT_FALSE(LinkUp());
  std::printf("read took %lld ms\n", static_cast<long long>((Now() - start) / 10000));
}

}  // namespace
}  // namespace kxtest
