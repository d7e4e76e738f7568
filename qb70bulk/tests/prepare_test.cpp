// Hardware preparation through the real start: what it makes of one product
// of every group and of the products with a role of their own, every failure
// with its step code and event, and the rules for descriptors, pipes and the
// serial number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/driver.h"
#include "kxdev/display_bridge.h"
#include "kxdev/display_chip.h"
#include "kxdev/vendor_wheel.h"
#include "core/usb_configuration.h"
#include "firmware/device_info.h"
#include "transport/continuous_reader.h"
#include "core/preparation.h"
#include "core/product_identity.h"
#include "kxfamily/protocol.h"
#include "start_rig.h"
#include "transport/usb_requests.h"

namespace kxtest {
namespace {

// The range 0x48 to 0x4D is inclusive; it serves both to cut the request list at the first bridge
// request and to count bridge requests on the display product.
bool IsDisplayBridgeRequest(uint8_t request) { return request >= 0x48 && request <= 0x4D; }

// The vendor requests of preparation proper: those before the display
// module's detection, which runs last on the display product and speaks to
// the wheel's UART bridge.
std::vector<uint8_t> RequestsBeforeDetection(StartRig& rig) {
  std::vector<uint8_t> requests = rig.VendorRequests();
  // If no bridge request is found, find_if returns end() and the erase removes nothing, so
  // products without a display module keep their whole list.
  requests.erase(std::find_if(requests.begin(), requests.end(), IsDisplayBridgeRequest), requests.end());
  return requests;
}

// For example, results "Code:0 status:0" give "StartDevice succeeded for device <pdo>,
// Results:Code:0 status:0.", which matches the success event text exactly, final period included.
std::string StartEvent(StartRig& rig, const char* results) {
  return "StartDevice succeeded for device " + rig.Pdo() + ", Results:" + results + ".";
}

// One row per product. Both command lists are exact and in order, and in every row one of them is
// empty, because a product is prepared either by bulk commands or by vendor requests.
struct GroupCase {
  const char* what;
  ULONG type;
  std::vector<uint8_t> bulkCommands;    // the bootloader commands preparation sends
  std::vector<uint8_t> vendorRequests;  // or its vendor requests
  ULONG64 serial;                       // SerialNumber or SerialNumberLong; 0: none
};

// Each row starts a fresh rig on the product's own simulated unit, so no device state or
// transcript carries from one product to the next.
TEST(Prepare, EachGroupAndEachSpecialProductIsPreparedFromItsDevice) {
  const GroupCase cases[] = {
      {"bootloader product: versions and serial by bulk commands", 3, {0x3D, 0x3C, 0x3C}, {}, 0x0304C823},
      {"bootloader product that stays in its bootloader", 2, {0x38, 0x3D, 0x3C, 0x3C}, {}, 0x0204B712},
      {"vendor product: unlock, captured bootloader version, memory reads", 6, {}, {10, 71, 53, 53, 53, 53, 53},
       0x0604FB56},
      {"vendor product: versions by request, serial in the simulated EEPROM", 10, {}, {3, 2, 70, 70, 70}, 0x0A053E9A},
      {"display product: bulk mode, no serial", 18, {}, {80, 3, 2}, 0},
      {"two microcontrollers: both versions, long serial", 23, {}, {80, 3, 3, 2, 2, 9}, 0x170500E5F607},
      {"DFU product with its ROM query", 24, {}, {94, 3, 2}, 0},
      {"DFU product without", 25, {}, {3, 2}, 0},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartRig rig(MakeShapedWheel(c.type));
    rig.Add(c.type);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    PFDO_DATA ctx = rig.Context();
    // The expected versions come from the simulated unit's own values rather than from the table,
    // so a change to a unit's values does not need a table change here.
    const kxdev::WheelValues& values = kxdev::ValuesOfProduct(c.type);
    const BASIC_CAPS& caps = ctx->BasicCaps;
    EXPECT_EQ(ReadShared(&ctx->BasicCapsValid), 1);
    EXPECT_EQ(caps.MainBootloaderVersion, values.bootloaderVersion);
    EXPECT_EQ(caps.FirmwareVersion, values.firmwareVersion);
    // The field compared depends on the serial length. Product 23's 0x170500E5F607 needs six
    // bytes, so it is read from SerialNumberLong. Zero in the table means the product has no
    // serial, as on the display and DFU products.
    EXPECT_EQ(caps.SerialLength > 4 ? ctx->SerialNumberLong : ctx->SerialNumber, c.serial);
    EXPECT_EQ(rig.BulkCommands(), c.bulkCommands);
    // Bridge traffic is cut off first, so the display product's row lists only {80, 3, 2} and not
    // the detection requests that follow.
    EXPECT_EQ(RequestsBeforeDetection(rig), c.vendorRequests);
    EXPECT_EQ(ReadShared(&ctx->ReaderRunning), 1);
    EXPECT_NE(ctx->DeviceParametersKey, nullptr);
    const auto events = rig.Events();
    // The add logs two events, so the start's verdict is always the third, with the success
    // message id.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].messageId, 0x40070001u);
    EXPECT_EQ(events[2].text, StartEvent(rig, "Code:0 status:0"));
  }
}

TEST(Prepare, TheBootloaderProductStaysInItsBootloader) {
  StartRig rig(MakeShapedWheel(2));
  rig.Add(2);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // Product 2's shaped unit is a BootloaderWheel, which gives access to its bootloader state and
  // exit count.
  auto* bootloader = dynamic_cast<kxdev::BootloaderWheel*>(rig.wheel);
  EXPECT_TRUE(bootloader->InBootloader());
  // An exit count of zero shows that preparation never asked the unit to leave its bootloader.
  EXPECT_EQ(bootloader->ExitCount(), 0);
  EXPECT_EQ(ReadShared(&rig.Context()->InBootloader), 1);
  // After a stop, the next start does not enter it again.
  ASSERT_EQ(rig.host.system.pnp.StopDevice(*rig.device.node), STATUS_SUCCESS);
  // The transcript is cleared so that BulkCommands below sees only the second start's traffic.
  rig.wheel->Port().ClearTranscript();
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  // The first start's list began with 0x38. The second start leaves it out and sends only the
  // version and serial commands.
  EXPECT_EQ(rig.BulkCommands(), (std::vector<uint8_t>{0x3D, 0x3C, 0x3C}));
  EXPECT_TRUE(bootloader->InBootloader());
}

TEST(Prepare, TheDfuProductsGetTheirCompanionInterfaceAndRecord) {
  for (ULONG type : {24u, 25u}) {
    SCOPED_TRACE(type);
    StartRig rig(MakeShapedWheel(type));
    rig.Add(type);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    PFDO_DATA ctx = rig.Context();
    // Only product 24 has the DFU ROM, so every ROM-dependent expectation below branches on this
    // flag.
    const bool rom = type == 24;
    // The DFU ROM of product 24 brings the callback object and its DFU-mode ids.
    const auto callback = rig.host.system.callbacks.Find(u"\\Callback\\KxStmDfu32ClassDrvNot");
    ASSERT_EQ(callback.has_value(), rom);
    if (rom) {
      // The object holds one reference, is permanent, and allows more than one registration.
      EXPECT_EQ(callback->references, 1);
      EXPECT_TRUE(callback->permanent);
      EXPECT_TRUE(callback->allowMultiple);
      EXPECT_EQ(ctx->DfuCallbackObject != nullptr, true);
    }
    // Product 25 leaves the ROM id and both DFU-mode ids at zero.
    EXPECT_EQ(ctx->DfuRomUsbId, rom ? KX_DFU_ROM_ID : 0u);
    EXPECT_EQ(ctx->DfuVendorId, rom ? KX_DFU_MODE_VENDOR_ID : 0);
    EXPECT_EQ(ctx->DfuProductId, rom ? KX_DFU_MODE_PRODUCT_ID : 0);
    EXPECT_EQ(ReadShared(&ctx->DfuInterfaceEnabled), 1);
    int enabled = 0;
    for (const auto& i : rig.host.system.Interfaces())
      enabled += i.enabled && (i.classGuid == QB70_DFU_INTERFACE_GUID || i.classGuid == QB70_INTERFACE_CLASS_GUIDS[type]);
    EXPECT_EQ(enabled, 2);
    // The DFU interface and functional descriptors, the high-speed answers.
    ASSERT_NE(ctx->DfuInterfaceDescriptor, nullptr);
    // In the USB DFU class, the interface class is 0xFE and the functional descriptor type is
    // 0x21.
    EXPECT_EQ(ctx->DfuInterfaceDescriptor->bInterfaceClass, 0xFE);
    ASSERT_NE(ctx->DfuFunctionalDescriptor, nullptr);
    EXPECT_EQ(ctx->DfuFunctionalDescriptor->bDescriptorType, 0x21);
    EXPECT_EQ(ctx->HighSpeedCapable, 1);
    EXPECT_EQ(ctx->IsHighSpeed, 1);
    // The extended record.
    EXPECT_EQ(ReadShared(&ctx->ExtendedCapsValid), 1);
    // The record is raw bytes. Each field is read with memcpy at a fixed offset, which avoids
    // unaligned reads: a word 2, the product type, then the UTF-16 instance string from byte 8.
    const UCHAR* x = ctx->ExtendedCaps;
    ULONG word = 0;
    std::memcpy(&word, x, 4);
    EXPECT_EQ(word, 2u);
    std::memcpy(&word, x + 4, 4);
    EXPECT_EQ(word, type);
    // The comparison stops at the first zero char16, so this also checks that the instance string
    // is terminated inside the record.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(x + 8)), std::u16string(ctx->InstanceString));
    EXPECT_EQ(std::memcmp(x + 1708, &QB70_INTERFACE_CLASS_GUIDS[type], 16), 0);
    EXPECT_EQ(x[1772], 1);
    EXPECT_EQ(x[1778], rom ? 1 : 0);
    EXPECT_EQ(x[3101], 0xFF);
    EXPECT_EQ(x[3126], rom ? 1 : 0);
    USHORT ids[4];
    // Four 16-bit values at 3156: 0x0200, the family vendor id, the product's id, and 0x0100.
    std::memcpy(ids, x + 3156, 8);
    EXPECT_EQ(ids[0], 0x0200);
    EXPECT_EQ(ids[1], KX_FAMILY_VENDOR_ID);
    EXPECT_EQ(ids[2], KxProductIdOfType(type));
    EXPECT_EQ(ids[3], 0x0100);
    ULONG64 marker = 0, serial = 0;
    std::memcpy(&marker, x + 3200, 8);
    std::memcpy(&serial, x + QB70_EXTENDED_CAPS_SERIAL_VALUE, 8);
    EXPECT_EQ(marker, 0xDEADDEADDEADDEADull);
    // The serial in the record is the same 64-bit value preparation derived from the serial
    // string.
    EXPECT_EQ(serial, ctx->SerialNumberValue);
    EXPECT_EQ(x[3231], 1);
    EXPECT_EQ(x[3297], 1);
  }
}

// Product 6 is started normally, and then the record builder is called directly with types that
// are refused.
TEST(Prepare, TheExtendedRecordIsOnlyForTheDfuProducts) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(6);
  ASSERT_TRUE(device.Started());
  PFDO_DATA ctx = kxwbulk::Host::Context(device);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  UCHAR record[QB70_EXTENDED_CAPS_SIZE];
  // The buffer is filled with 0x5A first, so the count of zero bytes below proves the refused call
  // still cleared every byte.
  std::memset(record, 0x5A, sizeof record);
  EXPECT_EQ(kxutils_GetDeviceCaps2(wdf, &ctx->DeviceDescriptor, nullptr, nullptr, 6, ctx->InstanceString, 0,
                                   &ctx->BasicCaps, record),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::count(record, record + sizeof record, 0), static_cast<long>(sizeof record));  // zeroed all the same
  // An instance string the record cannot hold (127 characters at most).
  const std::u16string tooLong(128, u'A');
  EXPECT_EQ(kxutils_GetDeviceCaps2(wdf, &ctx->DeviceDescriptor, nullptr, nullptr, 24, tooLong.c_str(), 0,
                                   &ctx->BasicCaps, record),
            STATUS_BUFFER_OVERFLOW);
  // Neither refused call marks the extended record valid on this product-6 device.
  EXPECT_EQ(ReadShared(&ctx->ExtendedCapsValid), 0);
}

// ---------------------------------------------------------------- failures

struct FailCase {
  const char* what;
  ULONG type;
  std::function<std::unique_ptr<kxdev::UsbWheel>()> unit;  // null: the product's own
  ReshapedWheel::Answer answer;                            // null: the unit's own descriptors
  std::function<void(StartRig&)> arrange;                  // after the add, before the start
  // The step code is the number printed as "Code:" in the failure event.
  ULONG step;
  NTSTATUS status;
};

// Fails the `nth` allocation (1-based) of `size` bytes tagged by the driver.
std::function<bool(size_t, uint32_t)> NthDriverBlock(size_t size, int nth) {
  // std::function copies its callable, so the counter lives in a shared_ptr that every copy
  // shares. Only driver-tagged blocks of exactly `size` bytes advance it. Only the nth such block
  // fails, since later increments pass nth. For example, nth 5001 fails a ready entry half-way
  // through the queue.
  auto seen = std::make_shared<int>(0);
  return [=](size_t s, uint32_t tag) { return tag == QB70_POOL_TAG && s == size && ++*seen == nth; };
}

std::vector<uint8_t> ConfigurationOf(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> c;
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  // wTotalLength is patched little-endian from the real size. For example, header 9 + interface 9
  // + two endpoints of 7 gives 32, so c[2]=32 and c[3]=0. The first part must be the header.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}
// Descriptor type 2. The total length is left zero for ConfigurationOf to fill. Configuration
// value 1, attributes 0x80, and a bMaxPower of 250 in 2 mA units.
std::vector<uint8_t> ConfigHeader(uint8_t interfaces) { return {9, 2, 0, 0, interfaces, 1, 0, 0x80, 250}; }
std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
  // Descriptor type 4 with class 0xFF, which is vendor-specific.
  return {9, 4, number, alternate, endpoints, 0xFF, 0, 0, 0};
}
// Descriptor type 5 with attributes 2 (bulk), a 64-byte maximum packet, and interval 0.
std::vector<uint8_t> BulkEndpoint(uint8_t address) { return {7, 5, address, 2, 64, 0, 0}; }

ReshapedWheel::Answer ConfigurationAnswer(std::vector<uint8_t> configuration) {
  // Only reads of the configuration descriptor are replaced. Returning nullopt leaves every other
  // request to the unit itself.
  return [configuration](const kxsim::SetupPacket& setup, kxdev::UsbWheel&) -> std::optional<kxsim::UsbReply> {
    if (!ReadsDescriptor(setup, 2)) return std::nullopt;
    return kxsim::UsbReply::Answer(configuration);
  };
}

// These casts assume the rig's unit is of that concrete kind; each case uses them only on products
// built as such.
kxdev::BootloaderWheel& Bootloader(StartRig& r) { return *dynamic_cast<kxdev::BootloaderWheel*>(r.wheel); }
kxdev::VendorWheel& Vendor(StartRig& r) { return *dynamic_cast<kxdev::VendorWheel*>(r.wheel); }

TEST(Prepare, EveryFailureEndsWithItsStepCodeAndEventAndLeavesNothing) {
  const FailCase cases[] = {
      {"descriptors: the device descriptor read stalls", 6, nullptr, nullptr,
       [](StartRig& r) { r.wheel->FailNextControl({kxdev::TransferFault::Kind::Stall}); }, 1, STATUS_UNSUCCESSFUL},
      {"descriptors: the one interface declared is not there at setting 0", 3, nullptr,
       ConfigurationAnswer(ConfigurationOf({ConfigHeader(1), Interface(0, 1, 2), BulkEndpoint(0x01), BulkEndpoint(0x81)})),
       nullptr, 1, STATUS_INVALID_DEVICE_STATE},
      {"descriptors: a third pipe on a hand-built selection", 3, nullptr,
       ConfigurationAnswer(ConfigurationOf(
           {ConfigHeader(1), Interface(0, 0, 3), BulkEndpoint(0x01), BulkEndpoint(0x81), BulkEndpoint(0x82)})),
       nullptr, 1, STATUS_UNSUCCESSFUL},
      {"capability record: the layout record", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.pool.FailWhen(NthDriverBlock(sizeof(DEVICE_LAYOUT), 1)); }, 2,
       STATUS_INSUFFICIENT_RESOURCES},
      {"capability record: the link record, after the layout record", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.pool.FailWhen(NthDriverBlock(sizeof(AUX_STATE), 1)); }, 2,
       STATUS_INSUFFICIENT_RESOURCES},
      {"bus interface: the hub offers none", 6, nullptr, nullptr,
       [](StartRig& r) { r.wheel->Port().offersBusInterface = false; }, 4, STATUS_NOT_SUPPORTED},
      {"no bulk IN pipe", 6, [] { return MakeShapedWheel(6, [](kxdev::UsbWheelShape& s) { s.bulkIn = false; }); },
       nullptr, nullptr, 4, STATUS_INVALID_DEVICE_STATE},
      {"no bulk OUT pipe", 6, [] { return MakeShapedWheel(6, [](kxdev::UsbWheelShape& s) { s.bulkOut = false; }); },
       nullptr, nullptr, 5, STATUS_INVALID_DEVICE_STATE},
      {"reader configuration: a flash packet does not fit an OUT packet", 5,
       [] { return MakeShapedWheel(5, [](kxdev::UsbWheelShape& s) { s.outMaxPacket = 8; }); }, nullptr, nullptr, 6,
       STATUS_INVALID_DEVICE_STATE},
      {"reader configuration: IN packets of no size", 10,
       [] { return MakeShapedWheel(10, [](kxdev::UsbWheelShape& s) { s.inMaxPacket = 0; }); }, nullptr, nullptr, 6,
       STATUS_INVALID_DEVICE_STATE},
      {"reader start: the answer buffer", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.pool.FailWhen(NthDriverBlock(64, 1)); }, 7, STATUS_INSUFFICIENT_RESOURCES},
      {"reader start: the first ready entry", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.pool.FailWhen(NthDriverBlock(sizeof(BULK_BUFFER_ENTRY), 1)); }, 7,
       STATUS_INSUFFICIENT_RESOURCES},
      {"reader start: a ready entry half-way", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.pool.FailWhen(NthDriverBlock(sizeof(BULK_BUFFER_ENTRY), 5001)); }, 7,
       STATUS_INSUFFICIENT_RESOURCES},
      {"bootloader entry: never answered", 2, nullptr, nullptr,
       [](StartRig& r) { Bootloader(r).faults.DropAnswers(20); }, 11, STATUS_UNSUCCESSFUL},
      {"versions: the bootloader version command is never answered", 3, nullptr, nullptr,
       [](StartRig& r) { Bootloader(r).faults.DropAnswers(20); }, 12, STATUS_UNSUCCESSFUL},
      {"versions: the bootloader version request stalls", 10, nullptr, nullptr,
       [](StartRig& r) { Vendor(r).faults.StallCommands(1); }, 12, STATUS_UNSUCCESSFUL},
      {"device registry key cannot be opened", 6, nullptr, nullptr,
       [](StartRig& r) { r.host.system.registry.FailOpensContaining("Device Parameters", STATUS_ACCESS_DENIED); }, 14,
       STATUS_ACCESS_DENIED},
      {"serial number: the serial request stalls", 23, nullptr, nullptr,
       [](StartRig& r) {
         // Only kind-2 setups with request 9 are stalled. Request 9 is the last of product 23's
         // vendor requests in the group table, and every other request gets the unit's normal
         // answer.
         r.wheel->onControl = [](const kxsim::SetupPacket& s, std::span<const uint8_t>) -> std::optional<kxsim::UsbReply> {
           if (s.Kind() == 2 && s.bRequest == 9) return kxsim::UsbReply::Stalled();
           return std::nullopt;
         };
       },
       15, STATUS_UNSUCCESSFUL},
      {"serial number: the bootloader never answers its read", 3, nullptr, nullptr,
       [](StartRig& r) {
         r.wheel->onBulkOut = [](std::span<const uint8_t> p) -> std::optional<kxsim::UsbReply> {
           // Bulk packets with bytes 0x3C, 0x03, 0x80 at positions 1 to 3 are accepted but never
           // answered. Every other command is left to the unit.
           if (p.size() >= 4 && p[1] == 0x3C && p[2] == 0x03 && p[3] == 0x80) return kxsim::UsbReply::Accept();
           return std::nullopt;
         };
       },
       15, STATUS_UNSUCCESSFUL},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A case's own unit replaces the product's shaped one, and a non-null answer replaces the
    // unit's descriptors.
    StartRig rig(c.unit ? c.unit() : MakeShapedWheel(c.type), c.answer);
    rig.Add(c.type);
    // Arranging after the add keeps the add's own allocations and registry opens out of the fault.
    // So NthDriverBlock counts only the start's blocks.
    if (c.arrange) c.arrange(rig);
    EXPECT_EQ(rig.Start(), c.status);
    // Injected failures are cleared before events are read and leftovers checked, so those checks
    // run without the faults.
    rig.host.system.pool.ClearFailures();
    rig.host.system.registry.ClearFailures();
    const auto events = rig.Events();
    ASSERT_EQ(events.size(), 3u);  // the two of the add, and this one
    EXPECT_EQ(events[2].messageId, 0xC0070002u);
    char results[64];
    // The step is printed in decimal and the status in lowercase hex without 0x. For example, step
    // 4 with STATUS_NOT_SUPPORTED gives "Code:4 status:c00000bb".
    std::snprintf(results, sizeof results, "Code:%u status:%x", c.step, static_cast<unsigned>(c.status));
    EXPECT_EQ(events[2].text, "StartDevice failure for device " + rig.Pdo() + ", Results:" + results + ".");
    // A failed start removes the device stack, so the device no longer counts as added.
    EXPECT_FALSE(rig.device.Added());  // the failed stack was removed
    rig.ExpectNothingLeft();
  }
}

TEST(Prepare, ADescriptorOfAnotherProductFailsWithTheMismatchEventAlone) {
  // The unit's descriptor names product 7 while the hardware ids say 6, and preparation refuses
  // the mismatch.
  StartRig rig(MakeShapedWheel(7));  // a unit of type 7 behind the hardware ids of type 6
  rig.Add(6);
  EXPECT_EQ(rig.Start(), STATUS_INVALID_DEVICE_STATE);
  const auto events = rig.Events();
  ASSERT_EQ(events.size(), 3u);
  // The mismatch event takes the place of the generic failure event, so there are still exactly
  // three events. The ids appear in lowercase hex.
  EXPECT_EQ(events[2].messageId, 0xC0070007u);
  EXPECT_EQ(events[2].text, "Device " + rig.Pdo() + " had product ID mismatch:Initial:6, DeviceDesc:7 descVid:2e4c, "
                                                     "DescPid:c1d7.");
  rig.ExpectNothingLeft();
}

// ---------------------------------------------------------------- descriptors, pipes, serial

TEST(Prepare, HandBuiltSelectionGivesEveryPipeTheProductsPacketSize) {
  // Products 2, 3 and 4 get their fixed packet size on both pipes even though the device offers
  // 64. Products 3 and 4 thus drop to 16.
  for (const auto& [type, size] : {std::pair<ULONG, USHORT>{2, 64}, {3, 16}, {4, 16}}) {
    SCOPED_TRACE(type);
    StartRig rig(MakeShapedWheel(type));  // 64-byte endpoints on the device
    rig.Add(type);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    PFDO_DATA ctx = rig.Context();
    EXPECT_EQ(ctx->BulkInMaxPacketSize, size);
    EXPECT_EQ(ctx->BulkOutMaxPacketSize, size);
    EXPECT_EQ(ctx->NumberConfiguredPipes, 2);
    int endpoints = 0;
    // The walk starts from nullptr and stops at nullptr. It checks that the stored configuration's
    // endpoint descriptors were patched too, not only the context's sizes.
    for (PUSB_COMMON_DESCRIPTOR d = NextDescriptor(rig.Wdf(), nullptr); d != nullptr; d = NextDescriptor(rig.Wdf(), d)) {
      if (d->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
      ++endpoints;
      const USHORT patched = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(d)->wMaxPacketSize;  // packed: copied out
      EXPECT_EQ(patched, size);
    }
    EXPECT_EQ(endpoints, 2);
  }
  // Any other single-interface product keeps its endpoints' sizes.
  StartRig rig(MakeShapedWheel(5, [](kxdev::UsbWheelShape& s) { s.inMaxPacket = 32; }));
  rig.Add(5);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(rig.Context()->BulkInMaxPacketSize, 32u);
  EXPECT_EQ(rig.Context()->BulkOutMaxPacketSize, 64u);
}

TEST(Prepare, InterruptPipesServeAsBulkPipesAndALaterPipeReplacesAnEarlierOne) {
  // One interface: a bulk OUT, a bulk IN, then an interrupt IN of 32 bytes.
  std::vector<uint8_t> interruptIn = {7, 5, 0x83, 3, 32, 0, 1};
  StartRig rig(MakeShapedWheel(10), ConfigurationAnswer(ConfigurationOf(
                                        {ConfigHeader(1), Interface(0, 0, 3), BulkEndpoint(0x01), BulkEndpoint(0x81),
                                         interruptIn})));
  rig.Add(10);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  PFDO_DATA ctx = rig.Context();
  EXPECT_EQ(ctx->NumberConfiguredPipes, 3);
  WDF_USB_PIPE_INFORMATION info;
  WDF_USB_PIPE_INFORMATION_INIT(&info);
  // The interrupt IN at 0x83 comes after the bulk IN at 0x81 and replaces it as the IN pipe.
  WdfUsbTargetPipeGetInformation(ctx->BulkInPipe, &info);
  EXPECT_EQ(info.EndpointAddress, 0x83);
  EXPECT_EQ(info.PipeType, WdfUsbPipeTypeInterrupt);
  EXPECT_EQ(ctx->BulkInMaxPacketSize, 32u);
  // The 32-byte size of the replacing pipe is what reaches both the context and the capability
  // record.
  EXPECT_EQ(ctx->BasicCaps.MaxPacket, 32u);  // the vendor products' packets are the IN pipe's
}

TEST(Prepare, AConfigurationLongerThanDeliveredIsReadOnlyAsFarAsDelivered) {
  // The device declares 300 bytes and delivers its 32.
  StartRig rig(MakeShapedWheel(6), [](const kxsim::SetupPacket& setup,
                                      kxdev::UsbWheel& w) -> std::optional<kxsim::UsbReply> {
    if (!ReadsDescriptor(setup, 2)) return std::nullopt;
    std::vector<uint8_t> c = w.ConfigurationDescriptor();
    // 300 is 0x012C, stored little-endian as 0x2C then 0x01.
    c[2] = 300 & 0xFF;
    c[3] = 300 >> 8;
    return kxsim::UsbReply::Answer(c);
  });
  rig.Add(6);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  PFDO_DATA ctx = rig.Context();
  // The stored length and the patched wTotalLength both follow the 32 bytes delivered, not the 300
  // declared.
  EXPECT_EQ(ctx->ConfigurationDescriptorLength, 32u);
  EXPECT_EQ(ctx->ConfigurationDescriptor->wTotalLength, 32u);
  // After this start, both descriptor lookups come back null.
  EXPECT_EQ(FindInterfaceDescriptor(rig.Wdf()), nullptr);
  EXPECT_EQ(FindDescriptor(rig.Wdf(), nullptr), nullptr);
}

TEST(Prepare, HighSpeedIsAskedOnlyOfAUsb2Device) {
  struct Case {
    const char* what;
    USHORT bcdUsb;
    bool qualifier;  // the device answers the qualifier request
    UCHAR capable;
  } cases[] = {{"full speed: no request", 0x0110, true, 0}, {"USB 2 without a qualifier", 0x0200, false, 0},
               {"USB 2 with its qualifier", 0x0200, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRig rig(MakeShapedWheel(10, [&](kxdev::UsbWheelShape& s) { s.highSpeed = c.qualifier; }),
                 [&](const kxsim::SetupPacket& setup, kxdev::UsbWheel& w) -> std::optional<kxsim::UsbReply> {
                   if (!ReadsDescriptor(setup, 1)) return std::nullopt;
                   return DeviceDescriptorWith(w, [&](std::vector<uint8_t>& d) {
                     // bcdUSB sits little-endian at bytes 2 and 3 of the device descriptor.
                     d[2] = c.bcdUsb & 0xFF;
                     d[3] = c.bcdUsb >> 8;
                   });
                 });
    rig.Add(10);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Context()->HighSpeedCapable, c.capable);
    int asked = 0;
    // Type 6 is the device qualifier descriptor. Every setup that reads it is counted, whether or
    // not the unit answers.
    for (const auto& x : rig.wheel->Port().Transcript()) asked += x.kind == kxsim::UsbExchange::Kind::Setup && ReadsDescriptor(x.setup, 6);
    // A USB 2 device is asked exactly once, even when it has no qualifier to give. A 0x0110 device
    // is never asked.
    EXPECT_EQ(asked, c.bcdUsb >= 0x0200 ? 1 : 0);
  }
}

TEST(Prepare, SerialNumberValueFromTheSerialString) {
  struct Case {
    const char* what;
    std::u16string serial;
    bool noString;    // the device descriptor names no serial string
    bool unreadable;  // the string read stalls
    ULONG64 value;
  } cases[] = {
      {"twelve hexadecimal digits spell the number", u"0123456789AB", false, false, 0x0123456789ABull},
      {"eight digits: the fourth counts in both halves", u"ABCD1234", false, false, 0x0000ABCD000D1234ull},
      {"letters that are no digits read as 0", u"KX0000000001", false, false, 1},
      {"no serial string", u"", true, false, 0},
      {"a serial string that cannot be read", u"1234", false, true, 0x0BADF00D0BADF00Dull},
  };
  // Product 25 is used because it has a serial string, which its extended record also carries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRig rig(MakeShapedWheel(25, [&](kxdev::UsbWheelShape& s) { s.serial = c.serial; }),
                 [&](const kxsim::SetupPacket& setup, kxdev::UsbWheel& w) -> std::optional<kxsim::UsbReply> {
                   if (c.noString && ReadsDescriptor(setup, 1))
                     return DeviceDescriptorWith(w, [](std::vector<uint8_t>& d) { d[16] = 0; });
                   // The low byte of wValue is the string index. Only index 3 stalls, so other
                   // string reads still succeed.
                   if (c.unreadable && ReadsDescriptor(setup, 3) && (setup.wValue & 0xFF) == 3)
                     return kxsim::UsbReply::Stalled();
                   return std::nullopt;
                 });
    rig.Add(25);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    PFDO_DATA ctx = rig.Context();
    EXPECT_EQ(ctx->SerialNumberValue, c.value);
    ULONG64 inRecord = 0;
    // The value in the extended record must match the context in every case, including the
    // unreadable one.
    std::memcpy(&inRecord, ctx->ExtendedCaps + QB70_EXTENDED_CAPS_SERIAL_VALUE, 8);
    EXPECT_EQ(inRecord, c.value);
    if (c.noString) {
      EXPECT_EQ(ctx->SerialString[0], 0);
    }
  }
}

TEST(Prepare, BulkModeAtStart) {
  // The display product leaves a serial mode it finds.
  {
    StartRig rig(MakeShapedWheel(18));
    // The mode is set on the unit before the add, so preparation finds it already in serial mode.
    Vendor(rig).SetBulkMode(1);
    rig.Add(18);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    EXPECT_EQ(Vendor(rig).BulkMode(), 0);
    EXPECT_EQ(rig.Context()->BulkMode, 0u);
    // Compared with the group row {80, 3, 2}, an extra 81 appears because the mode found was 1.
    EXPECT_EQ(RequestsBeforeDetection(rig), (std::vector<uint8_t>{80, 81, 3, 2}));
  }
  // Product 23 in a bulk mode loses its MCU entries; the bulk mode stays.
  {
    StartRig rig(MakeShapedWheel(23));
    Vendor(rig).SetBulkMode(1);
    rig.Add(23);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    PFDO_DATA ctx = rig.Context();
    EXPECT_EQ(ctx->BulkMode, 1u);
    EXPECT_EQ(ctx->BasicCaps.ExtraMcuCount, 0);
    const auto* mcu = reinterpret_cast<const UCHAR*>(ctx->BasicCaps.DeviceLayout->Mcu);
    // Every byte of the MCU table is zero after a start in bulk mode.
    EXPECT_EQ(std::count(mcu, mcu + sizeof ctx->BasicCaps.DeviceLayout->Mcu, 0),
              static_cast<long>(sizeof ctx->BasicCaps.DeviceLayout->Mcu));
    // Compared with the group row {80, 3, 3, 2, 2, 9}, one 3 and one 2 are missing, since only one
    // microcontroller's versions are asked.
    EXPECT_EQ(rig.VendorRequests(), (std::vector<uint8_t>{80, 3, 2, 9}));
  }
  // A mode the device cannot tell: no serial-mode switch from then on.
  {
    StartRig rig(MakeShapedWheel(18));
    rig.Add(18);
    // The stall is armed after the add, so the start's first vendor command stalls. The start
    // still succeeds, with serial mode marked unsupported.
    Vendor(rig).faults.StallCommands(1);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Context()->BasicCaps.SerialModeSupported, 0);
  }
}

// Detection is the last step on the display product and only traced: a
// module that is found gives its clock, firmware and address; none fitted
// still leaves a started wheel, with no chip traffic after the presence
// request.
TEST(Prepare, TheDisplayProductLooksForItsModuleLast) {
  for (const bool fitted : {true, false}) {
    SCOPED_TRACE(fitted ? "module fitted" : "no module");
    StartRig rig(MakeShapedWheel(18));
    kxdev::DisplayBridge* bridge = Vendor(rig).Bridge();
    ASSERT_NE(bridge, nullptr);
    // FitModule(nullopt) removes the module, so the bridge answers the presence request with
    // nothing fitted.
    if (!fitted) bridge->FitModule(std::nullopt);
    rig.Add(18);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    const AUX_STATE* aux = rig.Context()->BasicCaps.AuxState;
    ASSERT_NE(aux, nullptr);
    const std::vector<uint8_t> requests = rig.VendorRequests();
    const auto firstBridgeRequest = std::find_if(requests.begin(), requests.end(), IsDisplayBridgeRequest);
    ASSERT_NE(firstBridgeRequest, requests.end());
    EXPECT_EQ(*firstBridgeRequest, 0x4D) << "presence first";
    const auto events = rig.Events();
    ASSERT_FALSE(events.empty());
    // Whether or not a module is found, the start's last event is the plain success event.
    EXPECT_EQ(events.back().text, StartEvent(rig, "Code:0 status:0"));
    if (fitted) {
      const kxdev::DisplayChipConfig chip;
      EXPECT_EQ(aux->Detected, 1u);
      EXPECT_EQ(aux->UartFreqMHz, 16u);
      // Only the low 16 bits are compared with the chip's firmware version.
      EXPECT_EQ(aux->DisplayFirmwareVersion & 0xFFFF, chip.firmwareVersion);
      EXPECT_TRUE(std::equal(chip.bdAddress.begin(), chip.bdAddress.end(), rig.Context()->BasicCaps.DisplayBdAddress));
    } else {
      EXPECT_EQ(aux->Detected, 0u);
      // With no module, the presence request is the only bridge request sent.
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(), IsDisplayBridgeRequest), 1) << "only the presence request";
    }
  }
}

TEST(Prepare, MicrocontrollerEntriesGetTheirVersions) {
  StartRig rig(MakeShapedWheel(23));
  rig.Add(23);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  const DEVICE_LAYOUT* layout = rig.Context()->BasicCaps.DeviceLayout;
  const kxdev::WheelValues& v = kxdev::ValuesOfProduct(23);
  EXPECT_EQ(layout->Mcu[0].BootloaderVersion, v.bootloaderVersion);
  EXPECT_EQ(layout->Mcu[0].FirmwareVersion, v.firmwareVersion);
  EXPECT_EQ(layout->Mcu[1].BootloaderVersion, v.secondMcuBootloaderVersion);
  EXPECT_EQ(layout->Mcu[1].FirmwareVersion, v.secondMcuFirmwareVersion);
  // Entries past the second microcontroller stay zero.
  EXPECT_EQ(layout->Mcu[2].FirmwareVersion, 0u);
}

TEST(Prepare, DisplaySerialModeWorkaroundRule) {
  struct Case {
    const char* what;
    ULONG firmware;
    std::optional<ULONG> registry;
    ULONG expected;
  } cases[] = {{"old firmware forces it", 0x10F, std::nullopt, 1},
               {"the registry wins over old firmware", 0x10F, 0, 0},
               {"new firmware leaves the add's value", 0x110, std::nullopt, 0},
               {"the registry sets it for new firmware", 0x118, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartRig rig(MakeShapedWheel(18, {}, [&](kxdev::WheelValues& v) { v.firmwareVersion = c.firmware; }));
    rig.Add(18);
    // The value is written after the add and before the start, so it is the start that reads it.
    if (c.registry) rig.host.system.registry.SetDword(kxwbulk::Host::ParametersKeyPath(), "SerialModeWorkaround", *c.registry);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    EXPECT_EQ(rig.Context()->SerialModeWorkaround, c.expected);
  }
}

TEST(Prepare, OldBootloaderOfProduct6ShortensItsLayout) {
  for (ULONG bootloader : {7u, 8u}) {
    SCOPED_TRACE(bootloader);
    StartRig rig(MakeShapedWheel(6, {}, [&](kxdev::WheelValues& v) { v.bootloaderVersion = bootloader; }));
    rig.Add(6);
    ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
    const BASIC_CAPS& caps = rig.Context()->BasicCaps;
    const bool old = bootloader < 8;
    EXPECT_EQ(caps.DeviceLayout->ExtraAreaPresent, old ? 0u : 1u);
    EXPECT_EQ(caps.DeviceLayout->ExtraAreaUnitCount, old ? 0u : 1u);
    // The newer bootloader's flash top is 0x400 lower (0x1FBFF against 0x1FFFF), which matches the
    // one extra area unit it reports.
    EXPECT_EQ(caps.FlashHigh, old ? 0x1FFFFu : 0x1FBFFu);
    // With the old bootloader the serial is not read, and the unreadable marker is stored instead.
    EXPECT_EQ(rig.Context()->SerialNumber, old ? QB70_SERIAL_UNREADABLE : 0x0604FB56u);
  }
}

TEST(Prepare, AFailedDfuCallbackObjectIsOnlyTraced) {
  StartRig rig(MakeShapedWheel(24));
  rig.Add(24);
  // Only the next callback creation fails, which is the one this start makes.
  rig.host.system.callbacks.FailCreations(1);
  ASSERT_EQ(rig.Start(), STATUS_SUCCESS);
  EXPECT_EQ(rig.Context()->DfuCallbackObject, nullptr);
  // The failure is only traced: the start succeeds, the object stays null, and the DFU interface
  // is still registered.
  EXPECT_EQ(rig.Context()->RegisterDfuInterface, 1);
}

}  // namespace
}  // namespace kxtest
