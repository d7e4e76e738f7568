// kxfw's files for the vendor-protocol products, taken by the driver's
// update against the vendor model: every product type (both
// microcontrollers of product 23) updates from the file kxfw makes with the
// product's header rule, and kxfw tells which files the update would refuse.
#include "vendor_update_support.h"

namespace {

using kxtest::Bytes;

struct Target {
  ULONG type;
  uint8_t mcu;
};

constexpr Target kTargets[] = {{6, 0},  {7, 0},  {8, 0},  {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0},
                               {15, 0}, {16, 0}, {17, 0}, {19, 0}, {20, 0}, {21, 0}, {23, 0}, {23, 1}};

// The header fields kxfw makes for the target, as a firmware engineer asks
// for them (the second microcontroller of product 23 by its own target).
kxfw::HeaderFields FieldsFor(const Target& t, const Bytes& payload, uint32_t loadAddress) {
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(t.type), payload);
  fields.version = 0x0200 + t.type;
  fields.minimumVersion = 0x0100;
  if (t.mcu == 1) {
    fields.target = 4;
    fields.tag = "LPCM";
  }
  fields.loadAddress = loadAddress;
  return fields;
}

bool Fits(const Bytes& file, ULONG type) {
  for (unsigned p : kxfw::ProductsFitting(*kxfw::SummariseFile(file))) {
    if (p == type) return true;
  }
  return false;
}

TEST(KxfwVendorFiles, EveryVendorProductUpdatesFromKxfwsFile) {
  bool encipher = false;  // plain and enciphered files in turn
  for (const Target& t : kTargets) {
    SCOPED_TRACE(testing::Message() << "product " << t.type << " microcontroller " << int{t.mcu}
                                    << (encipher ? ", enciphered" : ", plain"));
    kxtest::VendorUnit u;
    ASSERT_EQ(u.StartProduct(t.type), STATUS_SUCCESS);
    const kxdev::VendorFlash f = kxtest::FlashOf(t.type, t.mcu);
    Bytes payload = u.model->ReadMemory(f.writeLow, f.high - f.writeLow + 1, t.mcu);
    for (size_t i = 0x800; i < 0x900; ++i) payload[i] = static_cast<uint8_t>(~payload[i]);
    const Bytes file = kxfw::MakeFirmwareFile(FieldsFor(t, payload, f.writeLow), payload, encipher);
    EXPECT_TRUE(Fits(file, t.type));
    u.PutFile(file);
    EXPECT_EQ(u.Update(), kxtest::kSuccess2);
    EXPECT_EQ(u.model->ReadMemory(f.writeLow, payload.size(), t.mcu), payload);
    encipher = !encipher;
  }
}

TEST(KxfwVendorFiles, FilesTheUpdateWouldRefuseDoNotFit) {
  const Target t{10, 0};
  const kxdev::VendorFlash f = kxtest::FlashOf(t.type);
  const Bytes sectors(0x3000, 0x42);
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t loadAddress;
    uint32_t version;
    bool fits;
  } cases[] = {
      {"whole sectors", sectors, f.writeLow, 0x0200, true},
      {"a partial last sector", Bytes(0x2FC0, 0x42), f.writeLow, 0x0200, false},
      {"no whole packets", Bytes(0x2FF0, 0x42), f.writeLow, 0x0200, false},
      {"older than its minimum", sectors, f.writeLow, 0x00FF, false},
      {"a full image for a product of application images", sectors, f.readLow, 0x0200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxfw::HeaderFields fields = FieldsFor(t, c.payload, c.loadAddress);
    fields.version = c.version;
    EXPECT_EQ(Fits(kxfw::MakeFirmwareFile(fields, c.payload, false), t.type), c.fits);
  }
}

}  // namespace
