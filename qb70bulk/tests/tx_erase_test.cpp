// The vendor-protocol erase, reached through EraseUpperFlashMemorySpace: the
// application flash (and the extra area when asked) written with the fill
// byte in one write, and its failures.
#include <functional>

#include "vendor_update_support.h"

namespace kxtest {
namespace {

// Each case starts a product and erases from its lowest writable address. It checks that the whole
// range up to top reads 0xFF and that the bootloader below and the 0x400 bytes above are
// unchanged. One opening request, one bulk transfer and one close must do it.
TEST(TxErase, TheApplicationFlashAndOnRequestTheExtraAreaAreFilled) {
  struct Case {
    ULONG type;
    bool extraArea;
    uint32_t writeLow;
    uint32_t top;     // last byte erased
    uint16_t index;   // of the opening request
  } cases[] = {
      {10, false, 0x2000, 0xFFFF, 0},
      // The product's records exclude the extra area from images; an erase
      // that asks for it still covers it.
      {10, true, 0x2000, 0x103FF, 0},
      {6, true, 0x2800, 0x1FFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type << (c.extraArea ? " with" : " without")
                                    << " the extra area");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    const Bytes bootloader = u.model->ReadMemory(0, c.writeLow);
    const Bytes above = u.model->ReadMemory(c.top + 1, 0x400);
    ULONG result = 99;
    EraseUpperFlashMemorySpace(u.wdf, c.extraArea ? TRUE : FALSE, &result);
    EXPECT_EQ(result, 0u);
    // The range counts both ends. For type 10 without the extra area that is 0xFFFF - 0x2000 + 1 =
    // 0xE000 bytes; with it, 0x103FF - 0x2000 + 1 = 0xE400.
    EXPECT_EQ(u.model->ReadMemory(c.writeLow, c.top - c.writeLow + 1), Bytes(c.top - c.writeLow + 1, 0xFF));
    EXPECT_EQ(u.model->ReadMemory(0, c.writeLow), bootloader);
    EXPECT_EQ(u.model->ReadMemory(c.top + 1, 0x400), above);
    EXPECT_EQ(u.WriteOpens(), std::vector<uint32_t>{c.writeLow});
    size_t transfers = 0, bytes = 0;
    // Counts bulk-out transfers and keeps the size of the last one. Since exactly one is expected,
    // that size is the whole erased range.
    for (const kxsim::UsbExchange& x : u.wheel->Port().Transcript()) {
      if (x.kind != kxsim::UsbExchange::Kind::BulkOut) continue;
      ++transfers;
      bytes = x.data.size();
    }
    EXPECT_EQ(transfers, 1u);
    EXPECT_EQ(bytes, c.top - c.writeLow + 1);
    EXPECT_EQ(u.RequestsOf(kCloseWrite), 1u);
    EXPECT_TRUE(u.EventTexts().empty());
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
    EXPECT_FALSE(u.model->WriteOpen());
  }
}

TEST(TxErase, Failures) {
  struct Case {
    const char* name;
    ULONG type;
    std::function<void(VendorUnit&)> arrange;
    ULONG result;
    size_t closes;
    bool unlockTurnedOff = false;  // by the driver's setting, before the start
  } cases[] = {
      {"a unit left locked", 6, [](VendorUnit&) {}, 0x400000, 0, true},
      {"the data are refused", 10,
       [](VendorUnit& u) { u.wheel->onBulkOut = [](std::span<const uint8_t>) { return kxsim::UsbReply::Stalled(); }; },
       0x400009, 1},
      {"the close is refused", 10,
       [](VendorUnit& u) {
         u.wheel->onControl = [](const kxsim::SetupPacket& s, std::span<const uint8_t>) {
           return s.bRequest == kCloseWrite ? std::optional(kxsim::UsbReply::Stalled()) : std::nullopt;
         };
       },
       0x400002, 1},
      {"no memory for the fill", 10,
       [](VendorUnit& u) { u.host.system.pool.FailWhen([](size_t size, uint32_t) { return size == 0xE000; }); }, 4,
       0},
      {"a flash of no whole packets", 10, [](VendorUnit& u) { u.ctx->BulkOutMaxPacketSize = 48; }, 0x40001F, 0},
      {"sectors of no whole packets", 10,
       [](VendorUnit& u) { u.ctx->BasicCaps.DeviceLayout->UpdateSectorSize = 0x1010; }, 0x400020, 0},
      {"nothing above the lowest writable address", 10,
       [](VendorUnit& u) { u.ctx->BasicCaps.FlashWriteLow = 0x10000; }, 0x400007, 0},
  };
  // The fill for type 10 is 0xE000 bytes, and each failing case breaks it one way. The memory case
  // fails only allocations of exactly 0xE000 bytes. 48-byte packets do not divide it (0xE000 / 48
  // is about 1194.7), nor do 0x1010-byte sectors. A lowest writable address of 0x10000 lies above
  // the top at 0xFFFF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    if (c.unlockTurnedOff)
      u.host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "NoUpdateHandshake", 0);
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    c.arrange(u);
    const Bytes flash = u.Flash();
    // Outstanding pool blocks before the erase. Equal counts after it show the fill buffer is
    // released on each failure path these cases take.
    const size_t baseline = u.host.system.pool.OutstandingBlocks();
    ULONG result = 99;
    EraseUpperFlashMemorySpace(u.wdf, FALSE, &result);
    // Cleared once the erase returns, so the memory case's allocation failure touches the erase
    // only.
    u.host.system.pool.ClearFailures();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(u.RequestsOf(kCloseWrite), c.closes);
    if (c.closes == 0) {
      EXPECT_EQ(u.Flash(), flash);
    }
    EXPECT_EQ(u.host.system.pool.OutstandingBlocks(), baseline);
    EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  }
}

}  // namespace
}  // namespace kxtest
