// The wheels' firmware models keep their own table of each product's memory
// map and codes, written from the device's side. The driver's capability
// records were transcribed separately; here the two must agree, field by
// field, for every product.
#include <gtest/gtest.h>

#include "core/capabilities.h"
#include "host/kxwbulk_host.h"
#include "kxdev/product_maps.h"

namespace {

// The test plugs a single unit (product 1) and uses its framework device as the handle for every
// call below; only the type and descriptor passed in change per iteration.
TEST(ModelAgreement, EveryProductsMapMatchesItsCapabilityRecord) {
  kxwbulk::Host host;
  auto device = host.PlugProduct(1);
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  // Product types 1 through 28 inclusive are checked; SCOPED_TRACE tags each failure with its
  // type.
  for (ULONG type = 1; type <= 28; ++type) {
    SCOPED_TRACE("product type " + std::to_string(type));
    const auto shape = kxwbulk::ShapeOfProduct(type);
    // The descriptor carries the vendor, product and revision from the product's shape, so the
    // driver gets the identity a real unit of that type would report.
    USB_DEVICE_DESCRIPTOR descriptor{};
    descriptor.idVendor = shape.vendorId;
    descriptor.idProduct = shape.productId;
    descriptor.bcdDevice = shape.revision;
    BASIC_CAPS caps{};
    // ASSERT ends the test at the first failing type, because the next line dereferences
    // caps.DeviceLayout.
    ASSERT_EQ(qb70utils_GetBasicDeviceCaps(wdf, &descriptor, type, u"6&1", shape.inMaxPacket, shape.outMaxPacket,
                                           &caps),
              STATUS_SUCCESS);
    // The layout is dereferenced for every type, so a successful call must leave DeviceLayout set
    // even for bootloader products, which never read it.
    const DEVICE_LAYOUT& layout = *caps.DeviceLayout;
    // A product with a bootloader map is checked against the bootloader fields. Every other
    // product must have a vendor map, which the ASSERT below enforces.
    if (auto map = kxdev::BootloaderMapOfProduct(type)) {
      EXPECT_TRUE(caps.BootloaderCommandsSupported);
      EXPECT_EQ(map->packetSize, caps.MaxPacket);
      EXPECT_EQ(map->flashWriteLow, caps.FlashWriteLow);
      EXPECT_EQ(map->flashHigh, caps.FlashHigh);
      EXPECT_EQ(map->flashUnit, caps.FlashAddressUnit);
      EXPECT_EQ(map->flashAlignMask, caps.FlashWriteAlignMask);
      EXPECT_EQ(map->flashBlock, caps.FlashMaxPayload);
      // The model stores 0 for word data and pad when there is no interleave, so the group values
      // are compared only when WriteInterleave is set.
      EXPECT_EQ(map->wordData, caps.WriteInterleave ? caps.WriteGroupData : 0u);
      EXPECT_EQ(map->wordPad, caps.WriteInterleave ? caps.WriteGroupPad : 0u);
      EXPECT_EQ(map->eepromLow, caps.EepromLow);
      EXPECT_EQ(map->eepromHigh, caps.EepromHigh);
      EXPECT_EQ(map->eepromUnit, caps.EepromAddressUnit);
      // The model marks a missing third space with space3High of 0, so presence is compared as a
      // boolean and the range fields only when present.
      EXPECT_EQ(map->space3High != 0, caps.Space3Present != 0);
      if (caps.Space3Present) {
        EXPECT_EQ(map->space3Low, caps.Space3Low);
        EXPECT_EQ(map->space3High, caps.Space3High);
        EXPECT_EQ(map->space3AlignMask, caps.Space3WriteAlignMask);
      }
      EXPECT_EQ(map->firmwareVersionAddress, caps.FirmwareVersionAddress);
      EXPECT_EQ(map->firmwareVersionLittleEndian, caps.FirmwareVersionLittleEndian != 0);
      EXPECT_EQ(map->serialAddress, caps.SerialAddress);
      EXPECT_EQ(map->checksumAddress, caps.ChecksumAddress);
      EXPECT_EQ(map->reportsIdentity, caps.BootloaderReportsIdentity != 0);
    } else {
      auto vendor = kxdev::VendorMapOfProduct(type);
      ASSERT_TRUE(vendor.has_value());
      EXPECT_TRUE(caps.VendorInfoCommands);
      EXPECT_EQ(vendor->flash[0].readLow, caps.FlashReadLow);
      EXPECT_EQ(vendor->flash[0].writeLow, caps.FlashWriteLow);
      EXPECT_EQ(vendor->flash[0].high, caps.FlashHigh);
      // The model counts every MCU and the caps count only those beyond the first; for example,
      // mcuCount 3 matches ExtraMcuCount 2.
      EXPECT_EQ(vendor->mcuCount, caps.ExtraMcuCount + 1u);
      EXPECT_EQ(vendor->captureDataSize, layout.CaptureDataSize);
      EXPECT_EQ(vendor->captureCode, layout.CaptureCode);
      EXPECT_EQ(vendor->captureCode2, layout.CaptureCode2);
      EXPECT_EQ(vendor->progressCode, layout.ProgressCode);
      EXPECT_EQ(vendor->wideCaptureAddress, layout.WideCaptureAddress != 0);
      EXPECT_EQ(vendor->highAddressByte, layout.HighAddressByte != 0);
      EXPECT_EQ(vendor->memoryReadWidth, layout.MemoryReadWidth);
      EXPECT_EQ(vendor->addressAlignment, layout.VendorAddressAlignment);
      // The model has a single flag for both version requests, so it must match both the
      // bootloader and the firmware layout flags.
      EXPECT_EQ(vendor->versionsByRequest, layout.BootloaderVersionByRequest != 0);
      EXPECT_EQ(vendor->versionsByRequest, layout.FirmwareVersionByRequest != 0);
      EXPECT_EQ(vendor->firmwareVersionLocation, layout.FirmwareVersionLocation);
      EXPECT_EQ(vendor->bootloaderVersionAddress, layout.BootloaderVersionAddress);
      // A serial place of None stands for no serial support; the length is compared only when a
      // place exists.
      EXPECT_EQ(vendor->serialPlace != kxdev::SerialPlace::None, caps.SerialNumberSupported != 0);
      if (vendor->serialPlace != kxdev::SerialPlace::None) {
        EXPECT_EQ(vendor->serialLength, caps.SerialLength);
      }
      // The model's request flag holds only when the caps claim both long-serial-by-request and
      // serial support.
      EXPECT_EQ(vendor->serialByRequest, caps.LongSerialByRequest && caps.SerialNumberSupported);
      // The DFU products answer simulated-EEPROM reads though the driver never
      // asks them; every product the driver does ask must answer.
      EXPECT_TRUE(vendor->simulatedEeprom || layout.SerialInSimulatedEeprom == 0);
      EXPECT_EQ(vendor->simulatedEepromIndex, layout.SimulatedEepromIndex);
      EXPECT_EQ(vendor->checksumAddress, caps.ChecksumAddress);
      EXPECT_EQ(vendor->unlockHandshake, layout.UnlockHandshakeRequired != 0);
      // The model's bulk mode switch corresponds to the caps' serial mode flag.
      EXPECT_EQ(vendor->bulkModeSwitch, caps.SerialModeSupported != 0);
      EXPECT_EQ(vendor->dfuRomQuery, layout.DfuRomQuerySupported != 0);
    }
    // The caps are freed on each pass; a failed ASSERT above returns before reaching this line.
    qb70utils_FreeDeviceCaps(&caps);
  }
}

}  // namespace
