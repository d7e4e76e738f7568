// Sector and section writes through the running firmware's write exchange:
// each layout on the wire and in flash, the refusals that send nothing,
// sectors whose reports do not all come or whose close fails, a unit that
// goes silent and is written again, and the section write of a control
// request with its padding.
#include <functional>
#include <memory>

#include "firmware/device_info.h"
#include "firmware/sector_write.h"
#include "vendor_update_support.h"

namespace kxtest {
namespace {

// Builds a sector record on the heap. The record is value-initialised first, so any bytes of Data
// past Length are zero. The caller passes .get() of the temporary, which lives until the end of
// the full expression, so it spans the whole write call.
std::unique_ptr<QB70_SECTOR_RECORD> Record(uint32_t address, const Bytes& data) {
  auto record = std::make_unique<QB70_SECTOR_RECORD>();
  *record = QB70_SECTOR_RECORD{};
  record->Address = address;
  std::copy(data.begin(), data.end(), record->Data);
  record->Length = static_cast<ULONG>(data.size());
  return record;
}

// The capture, the counts and the selection as a write leaves them.
void ExpectReleased(VendorUnit& u) {
  // A write must undo everything it set up: the long-operation count it raised, the targeted
  // capture it enabled, the filled count, and the reference on the current microcontroller. Every
  // test below checks this after each write, whether the write succeeded, failed or was refused.
  EXPECT_EQ(ReadShared(&u.ctx->LongOperationCount), 0);
  EXPECT_EQ(ReadShared(&u.ctx->TargetedCaptureEnabled), 0);
  EXPECT_EQ(ReadShared(&u.ctx->FilledCount), 0);
  EXPECT_EQ(u.ctx->CurrentMcuReferenceCount, 0);
}

// Collects the size of each bulk-out exchange in transcript order, which shows how a sector was
// split into packets.
std::vector<size_t> BulkOutSizes(VendorUnit& u) {
  std::vector<size_t> sizes;
  for (const kxsim::UsbExchange& x : u.wheel->Port().Transcript())
    if (x.kind == kxsim::UsbExchange::Kind::BulkOut) sizes.push_back(x.data.size());
  return sizes;
}

TEST(SectorWrite, EachLayoutOpensItsAddressAndProgramsTheSector) {
  // One product layout per case: the product type, the microcontroller written, the sector
  // address, the sector size, the bulk packet size, and the wIndex the opening request must carry.
  struct Case {
    ULONG type;
    ULONG mcu;
    uint32_t address;
    size_t sector;
    size_t packet;
    uint16_t index;  // of the opening request
  } cases[] = {
      {10, 0, 0x3000, 0x1000, 64, 0},
      {6, 0, 0x12400, 0x400, 64, 0x0001},           // address bits 16..23 carried
      {24, 0, 0x14003000, 0x1000, 512, 0x1400},     // 32-bit addresses, high-speed packets
      {23, 1, 0x0800, 0x400, 64, 0},                // the second microcontroller's 1 KB sectors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "product type " << c.type << " microcontroller " << c.mcu);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    // Called after the start so that the request lists and transcript checked below begin with the
    // write itself.
    u.Forget();
    const Bytes data = Pattern(c.sector, c.type);
    const auto mcu = static_cast<uint8_t>(c.mcu);
    // Snapshot of the other microcontroller's flash at the same address (mcu ^ 1 turns 0 into 1
    // and 1 into 0). It is compared only for type 23, the one case with a second microcontroller.
    const Bytes otherMcu = u.model->ReadMemory(c.address, c.sector, mcu ^ 1);
    LONG longOperations = -1;
    // Samples the long-operation count at each bulk-out and returns no reply of its own. The value
    // left after the write is therefore the count seen while the last packet went out.
    u.wheel->onBulkOut = [&](std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
      longOperations = ReadShared(&u.ctx->LongOperationCount);
      return std::nullopt;
    };
    ULONG written = 0;
    EXPECT_EQ(WriteBulkSector(u.wdf, c.mcu, 3, Record(c.address, data).get(), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, c.sector);
    EXPECT_EQ(u.model->ReadMemory(c.address, c.sector, mcu), data);
    if (c.type == 23) {
      EXPECT_EQ(u.model->ReadMemory(c.address, c.sector, mcu ^ 1), otherMcu);
    }
    EXPECT_EQ(longOperations, 1) << "counted as a long operation while it runs";

    std::vector<std::pair<uint8_t, uint16_t>> requests;
    for (const kxsim::SetupPacket& s : u.Requests()) requests.push_back({s.bRequest, s.wIndex});
    std::vector<std::pair<uint8_t, uint16_t>> expected = {{kOpenWrite, c.index}, {kCloseWrite, 0}};
    // A write to microcontroller 1 is wrapped in request 79, with index 1 before the open and
    // index 0 after the close. That is why the selection is back at 0 when the write ends.
    if (c.mcu == 1) expected = {{79, 1}, {kOpenWrite, c.index}, {kCloseWrite, 0}, {79, 0}};
    EXPECT_EQ(requests, expected);
    EXPECT_EQ(u.WriteOpens(), std::vector<uint32_t>{c.address});
    // For example, 0x1000 / 64 gives 64 packets of 64 bytes, 0x1000 / 512 gives 8 packets of 512,
    // and 0x400 / 64 gives 16 packets of 64.
    EXPECT_EQ(BulkOutSizes(u), std::vector<size_t>(c.sector / c.packet, c.packet)) << "packet by packet";
    ExpectReleased(u);
    EXPECT_EQ(u.model->SelectedMcu(), 0);
  }
}

TEST(SectorWrite, RefusalsSendNothing) {
  struct Case {
    const char* name;
    ULONG type;
    ULONG mcu;
    uint32_t address;
    size_t length;
    // Changes the device context after the start, to give the write an unusable layout or packet
    // size.
    std::function<void(PFDO_DATA)> arrange;
    NTSTATUS status;
  } cases[] = {
      {"a microcontroller the product lacks", 23, 2, 0x3000, 0x1000, [](PFDO_DATA) {}, STATUS_SUCCESS},
      {"1 KB on a product of 4 KB sectors", 10, 0, 0x3000, 0x400, [](PFDO_DATA) {}, STATUS_INVALID_PARAMETER},
      {"an address inside a sector", 10, 0, 0x3400, 0x1000, [](PFDO_DATA) {}, STATUS_INVALID_PARAMETER},
      {"over the bootloader", 10, 0, 0x1000, 0x1000, [](PFDO_DATA) {}, STATUS_INVALID_PARAMETER},
      {"past the top of the flash", 10, 0, 0x10000, 0x1000, [](PFDO_DATA) {}, STATUS_INVALID_PARAMETER},
      {"above 0xFFFF on a part of 16-bit write addresses", 18, 0, 0x10000, 0x1000, [](PFDO_DATA) {},
       STATUS_INVALID_PARAMETER},
      {"no sector size", 10, 0, 0x3000, 0x1000,
       [](PFDO_DATA c) { c->BasicCaps.DeviceLayout->UpdateSectorSize = 0; }, STATUS_INVALID_DEVICE_STATE},
      {"sectors larger than a record", 10, 0, 0x4000, 0x1000,
       [](PFDO_DATA c) { c->BasicCaps.DeviceLayout->UpdateSectorSize = 0x2000; }, STATUS_INVALID_DEVICE_STATE},
      {"a sector of no whole packets", 10, 0, 0x3000, 0x1000, [](PFDO_DATA c) { c->BulkOutMaxPacketSize = 48; },
       STATUS_INVALID_DEVICE_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(c.type), STATUS_SUCCESS);
    c.arrange(u.ctx);
    // The snapshot is aligned down to 4 KB and spans two sectors, so it also covers writes that
    // start inside a sector. For example, 0x3400 & ~0xFFF = 0x3000, covering 0x3000..0x4FFF.
    const Bytes before = u.model->ReadMemory(c.address & ~0xFFFu, 0x2000);
    // Starts at 99 so the check below shows that a refusal sets written to 0 rather than leaving
    // it alone.
    ULONG written = 99;
    EXPECT_EQ(WriteBulkSector(u.wdf, c.mcu, 3, Record(c.address, Pattern(c.length, 1)).get(), &written), c.status);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(u.Requests().empty());
    EXPECT_TRUE(BulkOutSizes(u).empty());
    EXPECT_EQ(u.model->ReadMemory(c.address & ~0xFFFu, 0x2000), before);
    ExpectReleased(u);
  }
}

// Sectors whose progress reports do not all come, or whose close fails:
// the status, the bytes taken as written, and the virtual time the waits
// cost (1000 ms per unreported packet and 1000 ms at the end).
TEST(SectorWrite, MissingReportsAndAFailingClose) {
  // failSectorNoInput is copied into the context before the write. With 1, only reported packets
  // count as written; with 0, the whole sector counts even when reports are missing.
  struct Case {
    const char* name;
    ULONG failSectorNoInput;
    std::function<void(VendorUnit&)> arrange;
    NTSTATUS status;
    ULONG written;
    kxsim::Ticks waited;  // at least
  } cases[] = {
      {"10 of 64 reports", 1, [](VendorUnit& u) { u.model->writeFaults.DropReportsFrom(11, 54); },
       STATUS_UNSUCCESSFUL, 640, kxsim::Ms(55000)},
      {"10 of 64 reports, the whole sector counted", 0,
       [](VendorUnit& u) { u.model->writeFaults.DropReportsFrom(11, 54); }, STATUS_UNSUCCESSFUL, 4096,
       kxsim::Ms(55000)},
      {"no report at all", 1, [](VendorUnit& u) { u.model->writeFaults.DropReportsFrom(1, 64); },
       STATUS_UNSUCCESSFUL, 0, kxsim::Ms(65000)},
      {"every report, the close never answered", 1,
       [](VendorUnit& u) {
         // Only the close request goes unanswered; every other control request returns nullopt and
         // is left to the wheel.
         u.wheel->onControl = [](const kxsim::SetupPacket& s, std::span<const uint8_t>) {
           return s.bRequest == kCloseWrite ? std::optional(kxsim::UsbReply::NoAnswer()) : std::nullopt;
         };
       },
       STATUS_IO_TIMEOUT, 4096, kxsim::Ms(500)},
      {"the first packet reported twice", 1,
       [](VendorUnit& u) {
         // The unit acknowledges the first packet only after both its
         // reports came, so the host takes them together.
         u.wheel->FailNextBulkOut({kxdev::TransferFault::Kind::Late, 0, kxsim::Ms(5)});
         // The flag makes only the first bulk-out trigger an extra report. A report queued after
         // the answer latency carries the first 32 bytes of that packet's data, so the first
         // packet ends up reported twice. Even though all 4096 bytes are counted, the sector still
         // ends as STATUS_UNSUCCESSFUL.
         u.wheel->onBulkOut = [&u, first = true](std::span<const uint8_t> data) mutable -> std::optional<kxsim::UsbReply> {
           if (first) {
             Bytes report = {4, 0x00, 0x31};  // the report of the packet at 0x3000
             report.insert(report.end(), data.begin(), data.begin() + 32);
             u.wheel->SendAfter(kxdev::kAnswerLatency, report);
           }
           first = false;
           return std::nullopt;
         };
       },
       STATUS_UNSUCCESSFUL, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    u.ctx->FailSectorNoInput = c.failSectorNoInput;  // as the setting would set it
    c.arrange(u);
    // Virtual time read from the scheduler, so that the waits the write costs can be measured
    // without real delay.
    const kxsim::Ticks start = u.host.system.scheduler.Now();
    ULONG written = 0;
    EXPECT_EQ(WriteBulkSector(u.wdf, 0, 3, Record(0x3000, Pattern(0x1000, 3)).get(), &written), c.status);
    EXPECT_EQ(written, c.written);
    EXPECT_GE(u.host.system.scheduler.Now() - start, c.waited);
    // Exactly one close in every case: a sector that fails on its reports is still closed.
    EXPECT_EQ(u.RequestsOf(kCloseWrite), 1u) << "closed whatever the reports did";
    ExpectReleased(u);
  }
}

TEST(SectorWrite, AllPacketsInOneTransfer) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  // With SendAllPackets set, the 0x1000-byte sector goes out as a single bulk-out of 0x1000 bytes
  // instead of 64 packets of 64.
  u.ctx->SendAllPackets = 1;  // as the setting would set it
  const Bytes data = Pattern(0x1000, 4);
  ULONG written = 0;
  EXPECT_EQ(WriteBulkSector(u.wdf, 0, 3, Record(0x5000, data).get(), &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0x1000u);
  EXPECT_EQ(BulkOutSizes(u), std::vector<size_t>{0x1000});
  EXPECT_EQ(u.model->ReadMemory(0x5000, 0x1000), data);
}

TEST(SectorWrite, AUnitSilentMidSectorFailsItAndTakesItAgainOncePowered) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  const Bytes data = Pattern(0x1000, 5);
  // The unit stops acknowledging at block 10, so only nine 64-byte packets (576 bytes) count as
  // written. The sector in flash does not match the data.
  u.model->sessionFaults.StopAcknowledgingAtBlock(10);
  ULONG written = 0;
  EXPECT_EQ(WriteBulkSector(u.wdf, 0, 3, Record(0x7000, data).get(), &written), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(written, 9u * 64);
  EXPECT_NE(u.model->ReadMemory(0x7000, 0x1000), data);
  ExpectReleased(u);

  // With the faults cleared and the unit power-cycled, the same address is written again from
  // scratch, reusing written, and the whole sector succeeds.
  u.model->sessionFaults.Clear();
  u.model->PowerCycle();
  EXPECT_EQ(WriteBulkSector(u.wdf, 0, 3, Record(0x7000, data).get(), &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0x1000u);
  EXPECT_EQ(u.model->ReadMemory(0x7000, 0x1000), data);
}

TEST(SectionWrite, StopsAtTheFirstSectorThatFails) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
  const Bytes data = Pattern(0x2000, 6);
  // Reports 65 through 128 are dropped, which are the 64 packets of the sector at 0x9000.
  u.model->writeFaults.DropReportsFrom(65, 64);  // the second sector's reports
  ULONG written = 0;
  // The section is written sector by sector and stops at the first failure. written holds only the
  // 0x1000 bytes of the first sector, and both sectors were opened.
  EXPECT_EQ(WriteBulkSectionData(u.wdf, 0, 0x8000, data.data(), 0x2000, &written), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(written, 0x1000u);
  EXPECT_EQ(u.model->ReadMemory(0x8000, 0x1000), Bytes(data.begin(), data.begin() + 0x1000));
  EXPECT_EQ(u.WriteOpens(), (std::vector<uint32_t>{0x8000, 0x9000}));
  ExpectReleased(u);

  u.Forget();
  // 0x1800 is one and a half sectors, so the section write refuses it before sending any request.
  EXPECT_EQ(WriteBulkSectionData(u.wdf, 0, 0x8000, data.data(), 0x1800, &written), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(u.Requests().empty()) << "no whole sectors";
}

// The section write as its control request runs it: the caller's bytes
// padded with 0xFF to whole sectors; the request's bound checked again.
TEST(SectionWrite, CallersLengthsArePaddedToWholeSectors) {
  // Worked lengths on 4 KB sectors: 0 writes nothing, 1 pads to 0x1000, 0x1000 stays as it is, and
  // 0x1001 pads to 0x2000. One byte over the request's bound is refused.
  struct Case {
    size_t length;
    NTSTATUS status;
    ULONG written;
  } cases[] = {
      {0, STATUS_SUCCESS, 0},
      {1, STATUS_SUCCESS, 0x1000},
      {0x1000, STATUS_SUCCESS, 0x1000},
      {0x1001, STATUS_SUCCESS, 0x2000},
      {QB70_SECTION_WRITE_MAX_BYTES + 1, STATUS_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes");
    VendorUnit u;
    ASSERT_EQ(u.StartProduct(10), STATUS_SUCCESS);
    const Bytes data = Pattern(c.length, 7);
    // Three sectors from 0x9000, enough to show that nothing past the padded length changes.
    const Bytes before = u.model->ReadMemory(0x9000, 0x3000);
    ULONG written = 99;
    EXPECT_EQ(WriteSectionFromRequest(u.wdf, 0, 0x9000, data.data(), static_cast<ULONG>(c.length), &written),
              c.status);
    EXPECT_EQ(written, c.written);
    // The expected flash is 0xFF over the padded length with the caller's bytes laid over its
    // start. On a refusal the flash stays as it was.
    Bytes expected = before;
    if (c.status == STATUS_SUCCESS) {
      std::fill(expected.begin(), expected.begin() + c.written, 0xFF);
      std::copy(data.begin(), data.end(), expected.begin());
    }
    EXPECT_EQ(u.model->ReadMemory(0x9000, 0x3000), expected);
    // One open per padded sector: 0, 1, 1, 2 and 0 opens for the cases above.
    EXPECT_EQ(u.RequestsOf(kOpenWrite), c.written / 0x1000);
  }
}

TEST(SectionWrite, PaddedToTheSectorsOfTheMicrocontrollerWritten) {
  VendorUnit u;
  ASSERT_EQ(u.StartProduct(23), STATUS_SUCCESS);
  // Flash of microcontroller 1 from 0x0800 to 0x13FF, which lies behind the 1 KB sector at 0x0400
  // that is written.
  const Bytes after = u.model->ReadMemory(0x0800, 0x0C00, 1);
  const Bytes data = Pattern(0x10, 8);
  ULONG written = 0;
  EXPECT_EQ(WriteSectionFromRequest(u.wdf, 1, 0x0400, data.data(), 0x10, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0x400u) << "one 1 KB sector, not the product's 4 KB";
  Bytes expected(0x400, 0xFF);
  std::copy(data.begin(), data.end(), expected.begin());
  EXPECT_EQ(u.model->ReadMemory(0x0400, 0x400, 1), expected);
  EXPECT_EQ(u.model->ReadMemory(0x0800, 0x0C00, 1), after) << "the flash behind it untouched";

  // With the product layout's sector size set to 0, a write to microcontroller 0 is refused with
  // STATUS_INVALID_DEVICE_STATE and written is set to 0.
  u.ctx->BasicCaps.DeviceLayout->UpdateSectorSize = 0;
  EXPECT_EQ(WriteSectionFromRequest(u.wdf, 0, 0x3000, data.data(), 0x10, &written), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace kxtest
