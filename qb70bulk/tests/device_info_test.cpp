// Device-information commands against the firmware models, one product of
// each group: versions, serial numbers, checksums, the unlock handshake, the
// microcontroller selection and the bulk mode.
#include "core/build_constants.h"
#include "firmware/device_info.h"
#include "kxdev/vendor_wheel.h"
#include "kxdev/wheel_values.h"
#include "transport_fixture.h"

namespace kxtest {
namespace {

struct InfoCase {
  ULONG productType;
  ULONG firmware;     // as the host reads it
  USHORT bootloader;
  ULONG serial;       // 32-bit serial, or the unreadable marker
  NTSTATUS checksumStatus;
  ULONG checksum;
};

// Each product gets its own Host, so nothing detected or cached for one row carries into the next.
// An ASSERT failure returns from the whole test body, which skips any remaining rows, not only the
// current one. The order of calls matters: the bootloader version is read first and stored in
// BasicCaps, because the serial query checks it.
TEST(DeviceInfoCases, VersionsSerialAndChecksumOfEachGroup) {
  // Expected values come from the device model's own value table, not fixed constants. The casts
  // keep the low 16 bits of the bootloader version and the low 32 bits of the serial.
  const auto& v3 = kxdev::ValuesOfProduct(3);
  const auto& v6 = kxdev::ValuesOfProduct(6);
  const auto& v10 = kxdev::ValuesOfProduct(10);
  const auto& v18 = kxdev::ValuesOfProduct(18);
  // A row whose serial is 0 selects the refusal branch in the loop, where
  // STATUS_INVALID_DEVICE_REQUEST is expected instead of a value.
  const InfoCase cases[] = {
      // Bootloader product: bulk reads.
      {3, v3.firmwareVersion, static_cast<USHORT>(v3.bootloaderVersion), static_cast<ULONG>(v3.serial), STATUS_SUCCESS,
       v3.checksum},
      // Vendor product with memory reads, capture-read bootloader version.
      {6, v6.firmwareVersion, static_cast<USHORT>(v6.bootloaderVersion), static_cast<ULONG>(v6.serial),
       STATUS_INVALID_DEVICE_REQUEST, 0},
      // Vendor product with versions by request and the serial in the simulated EEPROM.
      {10, v10.firmwareVersion, static_cast<USHORT>(v10.bootloaderVersion), static_cast<ULONG>(v10.serial),
       STATUS_INVALID_DEVICE_REQUEST, 0},
      // The display product: versions by request, no serial, no stored checksum.
      {18, v18.firmwareVersion, static_cast<USHORT>(v18.bootloaderVersion), 0, STATUS_NOT_IMPLEMENTED, 0},
  };
  for (const InfoCase& c : cases) {
    // On failure, gtest prints the product type, which tells which row broke.
    SCOPED_TRACE(c.productType);
    kxwbulk::Host host;
    auto device = host.PlugProduct(c.productType);
    ASSERT_TRUE(device.Started());
    auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    // The driver's per-device context, used to read what the queries cache and to plant what
    // preparation would store.
    PFDO_DATA context = FdoGetData(wdf);

    USHORT bootloader = 0;
    ASSERT_EQ(GetBootloaderVersion(wdf, 0, &bootloader), STATUS_SUCCESS);
    EXPECT_EQ(bootloader, c.bootloader);
    // GetBootloaderVersion also caches its result in context->BootloaderVersion.
    EXPECT_EQ(context->BootloaderVersion, c.bootloader);
    // GetSerialNumber compares MainBootloaderVersion with the product's minimum, as
    // SerialBelowTheMinimumBootloaderIsTheMarker shows, so it must be set before the serial query.
    context->BasicCaps.MainBootloaderVersion = bootloader;  // as preparation stores it

    ULONG firmware = 0;
    // Index 0 is the main microcontroller; MicrocontrollerSelectionIsCounted reads index 1 from
    // the second one.
    ASSERT_EQ(GetFirmwareVersion(wdf, 0, &firmware), STATUS_SUCCESS);
    EXPECT_EQ(firmware, c.firmware);

    ULONG serial = 0;
    const NTSTATUS serialStatus = GetSerialNumber(wdf, &serial);
    if (c.serial != 0) {
      EXPECT_EQ(serialStatus, STATUS_SUCCESS);
      EXPECT_EQ(serial, c.serial);
    } else {
      EXPECT_EQ(serialStatus, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The checksum starts as all ones, so an expected 0 proves the call wrote its output, even for
    // the three rows where it returns a failure status.
    ULONG checksum = 0xFFFFFFFF;
    EXPECT_EQ(GetChecksum(wdf, &checksum), c.checksumStatus);
    EXPECT_EQ(checksum, c.checksum);  // zeroed first: a 3-byte checksum has a zero high byte
  }
}

// Product 6's checksum is read through the vendor path, and product 17's 64-bit serial is read
// through GetSerialNumberLongLong.
TEST(DeviceInfoCases, VendorChecksumAndLongSerial) {
  kxwbulk::Host host;
  auto six = host.PlugProduct(6);
  auto seventeen = host.PlugProduct(17);
  ASSERT_TRUE(six.Started());
  ASSERT_TRUE(seventeen.Started());
  ULONG checksum = 0;
  // The value is built from two 2-byte reads, giving 24 bits. If the table held 0x12345678, the
  // result would be 0x345678.
  ASSERT_EQ(GetChecksumVortanDevice(static_cast<WDFDEVICE>(six.node->frameworkDevice), &checksum), STATUS_SUCCESS);
  // Read as a 24-bit value with two 2-byte reads (the product reads 2 bytes at a time).
  EXPECT_EQ(checksum, kxdev::ValuesOfProduct(6).checksum & 0xFFFFFF);
  // The serial starts as all ones, so any upper byte the call failed to clear would show in the
  // comparison.
  ULONG64 serial = ~0ull;
  ASSERT_EQ(GetSerialNumberLongLong(static_cast<WDFDEVICE>(seventeen.node->frameworkDevice), &serial), STATUS_SUCCESS);
  EXPECT_EQ(serial, kxdev::ValuesOfProduct(17).serial);  // 6 bytes, the rest zero
}

// Below the product's minimum bootloader version, the serial query still succeeds but returns
// QB70_SERIAL_UNREADABLE without touching the bus.
TEST(DeviceInfoCases, SerialBelowTheMinimumBootloaderIsTheMarker) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  FdoGetData(wdf)->BasicCaps.MainBootloaderVersion = 7;  // the product needs 8
  // Clearing after start leaves only the serial query's exchanges in the transcript, and there
  // must be none.
  host.Wheel(device)->Port().ClearTranscript();
  ULONG serial = 0;
  EXPECT_EQ(GetSerialNumber(wdf, &serial), STATUS_SUCCESS);
  EXPECT_EQ(serial, QB70_SERIAL_UNREADABLE);
  EXPECT_TRUE(host.Wheel(device)->Port().Transcript().empty());
}

// For product 4, the bootloader query returns the version but caches the identity word.
// BootloaderVersion in the context therefore differs from the returned value, unlike the products
// in the first test.
TEST(DeviceInfoCases, BootloaderIdentityReplacesTheIdentityWord) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(4);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  USHORT version = 0;
  ASSERT_EQ(GetBootloaderVersion(wdf, 0, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, kxdev::ValuesOfProduct(4).bootloaderVersion);
  EXPECT_EQ(context->BasicCaps.IdentityWord, kxdev::ValuesOfProduct(4).identityWord);
  EXPECT_EQ(context->BootloaderVersion, kxdev::ValuesOfProduct(4).identityWord);
  // Type 4 keeps its firmware version little-endian; type 3 high byte first.
  ULONG firmware = 0;
  ASSERT_EQ(GetFirmwareVersion(wdf, 0, &firmware), STATUS_SUCCESS);
  EXPECT_EQ(firmware, kxdev::ValuesOfProduct(4).firmwareVersion);
}

// When the capture never receives its packet, the query waits exactly 1000 ms of virtual time. It
// then reports success with the unreadable marker instead of an error.
TEST(DeviceInfoCases, CapturedBootloaderVersionFailsToTheMarker) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  auto* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
  // Drops the model's next answer, which is the memory packet the capture waits for.
  model->faults.DropAnswers(1);  // the memory packet never comes
  USHORT version = 0;
  // The scheduler's clock is virtual, so the elapsed time is exact and the test does not sleep.
  const kxsim::Ticks start = host.system.scheduler.Now();
  EXPECT_EQ(GetBootloaderVersion(wdf, 0, &version), STATUS_SUCCESS);
  EXPECT_EQ(version, QB70_BOOTLOADER_VERSION_UNREADABLE);
  EXPECT_EQ(host.system.scheduler.Now() - start, kxsim::Ms(1000));
  // The capture is left taking nothing.
  EXPECT_EQ(ReadShared(&context->TargetedCaptureEnabled), 0);
  EXPECT_EQ(ReadShared(&context->TargetedCode), 0);
  EXPECT_EQ(ReadShared(&context->TargetedCode2), 0);
  EXPECT_EQ(ReadShared(&context->ReadyCount), 8200);
}

// A DWORD read at 0x1FFFE is split into two word reads. wValue carries the low 16 bits of the
// address and wIndex the high bits. The second read adds 2 to the low half, which wraps from
// 0xFFFE to 0x0000, while wIndex stays 1 instead of becoming 2.
TEST(DeviceInfoCases, MemoryWordReadsCarryNoIntoTheIndex) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  auto* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
  model->Port().ClearTranscript();
  ULONG value = 0;
  // The status is ignored; only the control requests the call sends are checked.
  ReadVortanDWORDFromMem(wdf, 0x1FFFE, &value);
  std::vector<kxsim::SetupPacket> requests;
  // Only setup packets are collected; the data stages and other exchanges are skipped.
  for (const auto& x : model->Port().Transcript())
    if (x.kind == kxsim::UsbExchange::Kind::Setup) requests.push_back(x.setup);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].wValue, 0xFFFE);
  EXPECT_EQ(requests[0].wIndex, 1);
  EXPECT_EQ(requests[1].wValue, 0x0000);
  EXPECT_EQ(requests[1].wIndex, 1);  // unchanged: no carry
}

TEST(DeviceInfoCases, UnlockHandshakeFollowsTheSetting) {
  // Preparation asks a product that needs the handshake, unless the setting
  // turns the handshake off; asking again changes nothing.
  for (ULONG setting : {1u, 0u}) {
    SCOPED_TRACE(setting);
    kxwbulk::Host host;
    // The value is written before the product is plugged in, because preparation reads it during
    // start. A nonzero NoUpdateHandshake gives one unlock request, and 0 gives none.
    host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "NoUpdateHandshake", setting);
    auto device = host.PlugProduct(6);
    ASSERT_TRUE(device.Started());
    auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    auto* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
    // Counts unlock requests over the whole transcript, which is never cleared here. The count is
    // therefore cumulative: 1 after start, then 2 after the explicit request.
    auto unlockRequests = [&] {
      int n = 0;
      for (const auto& x : model->Port().Transcript())
        n += x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.bRequest == QB70_REQUEST_UNLOCK;
      return n;
    };
    EXPECT_EQ(unlockRequests(), setting != 0 ? 1 : 0);
    EXPECT_EQ(DidReceiveDeviceUnlockCode(wdf), setting != 0);
    EXPECT_EQ(model->Unlocked(), setting != 0);
    // With the setting at 0, even an explicit request sends nothing, and the device stays locked.
    SendDeviceUnlockRequest(wdf);
    EXPECT_EQ(unlockRequests(), setting != 0 ? 2 : 0);
    EXPECT_EQ(DidReceiveDeviceUnlockCode(wdf), setting != 0);
  }
  // A product without the handshake is always unlocked and is never asked.
  kxwbulk::Host host;
  // Product 10 reports unlocked without any request, before and after SendDeviceUnlockRequest.
  auto device = host.PlugProduct(10);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  EXPECT_TRUE(DidReceiveDeviceUnlockCode(wdf));
  SendDeviceUnlockRequest(wdf);
  for (const auto& x : host.Wheel(device)->Port().Transcript())
    EXPECT_FALSE(x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.bRequest == QB70_REQUEST_UNLOCK);
}

// Selection of the microcontroller is reference-counted. Only the first hold of an index and the
// last release send a select request, so two holds and two releases give exactly two requests.
TEST(DeviceInfoCases, MicrocontrollerSelectionIsCounted) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(23);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  auto* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
  auto selects = [&] {
    int n = 0;
    for (const auto& x : model->Port().Transcript())
      n += x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.bRequest == QB70_REQUEST_SELECT_MCU;
    return n;
  };
  ULONG previous = 0;
  // The first hold sends one select request and reports 0 as the previously selected index.
  ASSERT_EQ(SetCurrentMCUAndAddRef(wdf, 1, &previous), STATUS_SUCCESS);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(model->SelectedMcu(), 1);
  ASSERT_EQ(SetCurrentMCUAndAddRef(wdf, 1, &previous), STATUS_SUCCESS);  // counts up, nothing sent
  EXPECT_EQ(selects(), 1);
  // Another index cannot be selected while index 1 is held. The call fails with
  // STATUS_INVALID_DEVICE_STATE and reports 255 as the previous index.
  EXPECT_EQ(SetCurrentMCUAndAddRef(wdf, 0, &previous), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(previous, 255u);
  // Index 2 is out of range for this product.
  EXPECT_EQ(SetCurrentMCUAndAddRef(wdf, 2, &previous), STATUS_INVALID_PARAMETER);
  // Releasing an index that is not held is refused with STATUS_INVALID_ACCOUNT_NAME.
  EXPECT_EQ(ReleaseCurrentMCU(wdf, 0), STATUS_INVALID_ACCOUNT_NAME);
  ULONG firmware = 0;
  // While index 1 is held, the firmware query for index 1 reads the second microcontroller.
  ASSERT_EQ(GetFirmwareVersion(wdf, 1, &firmware), STATUS_SUCCESS);
  EXPECT_EQ(firmware, kxdev::ValuesOfProduct(23).secondMcuFirmwareVersion);
  // The first release only lowers the count from 2 to 1, so the device stays on index 1.
  EXPECT_EQ(ReleaseCurrentMCU(wdf, 1), STATUS_SUCCESS);
  EXPECT_EQ(model->SelectedMcu(), 1);  // still held once
  // The last release selects index 0 again; this is the second select request.
  EXPECT_EQ(ReleaseCurrentMCU(wdf, 1), STATUS_SUCCESS);
  EXPECT_EQ(model->SelectedMcu(), 0);  // the previous one again
  EXPECT_EQ(selects(), 2);

  auto single = host.PlugProduct(6);
  ASSERT_TRUE(single.Started());
  // A single-microcontroller product refuses any selection with STATUS_UNSUCCESSFUL, even of index
  // 0.
  EXPECT_EQ(SetCurrentMCUAndAddRef(static_cast<WDFDEVICE>(single.node->frameworkDevice), 0, &previous),
            STATUS_UNSUCCESSFUL);
}

TEST(DeviceInfoCases, BulkModeRules) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(23);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  auto* model = dynamic_cast<kxdev::VendorWheel*>(host.Wheel(device));
  // Only modes 0 and 1 are accepted here; 2 is refused before anything is sent.
  EXPECT_EQ(SetBulkMode(wdf, 2), STATUS_INVALID_PARAMETER);
  // A nonzero LongOperationCount makes SetBulkMode refuse, so bulk mode cannot change during a
  // long operation. The decrement restores the count before the switch that succeeds.
  InterlockedIncrement(&context->LongOperationCount);  // a firmware update runs
  EXPECT_EQ(SetBulkMode(wdf, 1), STATUS_INVALID_DEVICE_REQUEST);
  InterlockedDecrement(&context->LongOperationCount);
  const kxsim::Ticks start = host.system.scheduler.Now();
  ASSERT_EQ(SetBulkMode(wdf, 1), STATUS_SUCCESS);
  // A successful switch takes at least 50 ms of virtual time.
  EXPECT_GE(host.system.scheduler.Now() - start, kxsim::Ms(50));
  EXPECT_EQ(model->BulkMode(), 1);
  ULONG mode = 9;
  ASSERT_EQ(GetBulkMode(wdf, FALSE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 1u);
  model->SetBulkMode(5);  // an answer that is no mode
  mode = 9;
  // With TRUE, the device is asked. Its answer of 5 leaves both the output and the cached
  // context->BulkMode untouched, and the call still returns success.
  ASSERT_EQ(GetBulkMode(wdf, TRUE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 9u);
  EXPECT_EQ(context->BulkMode, 1u);
  model->SetBulkMode(0);
  // An answer of 0 is taken and returned.
  ASSERT_EQ(GetBulkMode(wdf, TRUE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 0u);
}

// Stopping the device releases BasicCaps.DeviceLayout. Every query then returns
// STATUS_INVALID_DEVICE_STATE instead of reading through the null layout.
TEST(DeviceInfoCases, QueriesOfAReleasedDeviceAreRefused) {
  // After a stop the records are gone: a query refuses instead of reading them.
  for (ULONG type : {6u, 10u, 23u}) {
    SCOPED_TRACE(type);
    kxwbulk::Host host;
    auto device = host.PlugProduct(type);
    ASSERT_TRUE(device.Started());
    // The stop goes through the simulated PnP manager, as the system would stop the device.
    ASSERT_EQ(host.system.pnp.StopDevice(*device.node), STATUS_SUCCESS);
    auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    // Precondition for the checks below: the layout really is gone.
    ASSERT_EQ(FdoGetData(wdf)->BasicCaps.DeviceLayout, nullptr);
    ULONG value = 1;
    USHORT word = 1;
    ULONG64 wide = 1;
    EXPECT_EQ(GetFirmwareVersion(wdf, 0, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(GetBootloaderVersion(wdf, 0, &word), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(GetSerialNumber(wdf, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(GetFirmwareVersionVortanDevice(wdf, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(GetSerialNumberVortanDevice(wdf, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ReadVortanDWORDFromMem(wdf, 0x100, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ReadSimulatedEEPROMFromDevice(wdf, 0, 0, &word), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(GetChecksumVortanDevice(wdf, &value), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(ReadVortanDeviceBootLoaderVersion(wdf, &value), STATUS_INVALID_DEVICE_STATE);
    (void)wide;
  }
}

// The DFU ROM identity is returned to the caller and also cached in the context's DfuRomUsbId.
TEST(DeviceInfoCases, DfuRomIdentity) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(24);
  ASSERT_TRUE(device.Started());
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  ULONG id = 0;
  ASSERT_EQ(QueryDFURomDeviceUsbVidPid(wdf, &id), STATUS_SUCCESS);
  EXPECT_EQ(id, kxdev::ValuesOfProduct(24).dfuRomId);
  EXPECT_EQ(FdoGetData(wdf)->DfuRomUsbId, id);
}

}  // namespace
}  // namespace kxtest
