/*
 * Decides which products a firmware file fits and which header fields a new file starts with. Each
 * product's flash bounds and update path come from capability records filled for its product type,
 * while kRules lists the family, target and tag each product accepts. ProductsFitting checks each
 * rule whose codes match the file against the flash of that rule's microcontroller, by the size
 * and address rules of the product's update path.
 */
#include "product_fit.h"

#include "core/capability_table.h"

namespace kxfw {

namespace {

// One accepted combination of header fields; an empty tag is not checked.
struct HeaderRule {
  unsigned productType;
  uint32_t family;
  uint32_t target;
  const char* tag;
  unsigned mcu;           // the microcontroller whose flash the file fills
  bool applicationOnly;   // only application images (load address at WriteLow)
};

// A product's rules stay adjacent for two reasons. ProductsFitting skips a product only when it
// was the last one added, and DefaultFields takes a product's first rule, so product 18 defaults
// to tag Q90A.
constexpr HeaderRule kRules[] = {
    // bootloader products
    {1, 2, 1, "", 0, true}, {2, 2, 2, "", 0, true}, {3, 3, 1, "", 0, true}, {4, 4, 1, "", 0, true},
    {5, 5, 1, "PIC ", 0, true}, {9, 5, 2, "PIC ", 0, true}, {22, 5, 3, "PIC ", 0, true},
    {27, 5, 4, "PICM", 0, true}, {28, 5, 5, "PICM", 0, true},
    // vendor-protocol products
    {6, 4, 2, "LM4F", 0, false}, {7, 4, 4, "LPCU", 0, true}, {8, 4, 3, "LM4F", 0, false},
    {10, 4, 6, "LPCB", 0, true}, {11, 2, 3, "LPCB", 0, true}, {12, 4, 7, "LM4F", 0, false},
    {13, 2, 4, "LPCB", 0, true}, {14, 4, 5, "LM4F", 0, false}, {15, 2, 5, "LPCB", 0, true},
    {16, 4, 8, "LM4F", 0, false}, {17, 2, 6, "LPCB", 0, true}, {19, 8, 1, "LPC1", 0, true},
    {19, 8, 1, "LPC2", 0, true}, {20, 2, 7, "LPCB", 0, true}, {21, 4, 9, "LM4F", 0, false},
    {23, 8, 3, "LPCB", 0, false}, {23, 8, 4, "LPCM", 1, false},
    // the display module's chip, on either UART clock
    {18, 8, 2, "Q90A", 0, true}, {18, 8, 2, "Q90B", 0, true},
};

// The display update erases this many sectors from the application
// address before it writes.
constexpr uint64_t kDisplayEraseSectors = 15;
constexpr unsigned kDisplayProduct = 18;

struct Records {
  BASIC_CAPS caps{};
  DEVICE_LAYOUT layout{};
  AUX_STATE aux{};
};

Records RecordsOf(unsigned productType) {
  Records r;
  USB_DEVICE_DESCRIPTOR descriptor{};
  const QB70_CAPS_INPUTS inputs{productType, &descriptor, 64, 64};
  Qb70FillProductCapabilities(inputs, &r.caps, &r.layout, &r.aux);
  return r;
}

ProductFlash FlashOf(const Records& r, unsigned mcu) {
  ProductFlash f;
  const BASIC_CAPS& c = r.caps;
  f.readLow = c.FlashReadLow;
  f.writeLow = c.FlashWriteLow;
  f.high = c.FlashHigh;
  // Per-microcontroller bounds replace the basic ones only when the product has extra
  // microcontrollers and that entry is present.
  if (c.ExtraMcuCount != 0 && r.layout.Mcu[mcu].McuEntryPresent) {
    f.readLow = r.layout.Mcu[mcu].FlashReadLow;
    f.writeLow = r.layout.Mcu[mcu].FlashWriteLow;
    f.high = r.layout.Mcu[mcu].FlashHigh;
  }
  f.addressUnit = c.FlashAddressUnit;
  if (r.layout.ExtraAreaPresent) f.extraAreaBytes = uint64_t{r.layout.ExtraAreaUnitSize} * r.layout.ExtraAreaUnitCount;
  f.maxPayload = c.FlashMaxPayload;
  f.fillByte = c.FlashFillByte;
  f.padToFlash = c.PadImageToFlash != 0;
  if (c.ReadInterleave) {
    f.readGroupData = c.ReadGroupData;
    f.readGroupPad = c.ReadGroupPad;
  }
  f.sectorSize = c.ExtraMcuCount != 0 ? r.layout.Mcu[mcu].UpdateSectorSize : r.layout.UpdateSectorSize;
  f.packetSize = c.OutMaxPacketSize;
  // Example: application address A and sector size S give an erased end of A + 15S. With writeLow
  // at A the erased span is 15S; an end at or before writeLow gives 0.
  if (c.HasDisplayModule) {
    const uint64_t erasedEnd = r.aux.DisplayAppAddress + kDisplayEraseSectors * r.aux.DisplaySectorSize;
    f.erasedFromWriteLow = erasedEnd > f.writeLow ? erasedEnd - f.writeLow : 0;
  }
  return f;
}

UpdatePath PathOf(const BASIC_CAPS& caps, unsigned productType) {
  // The display module comes first, even when the product has no rule. Otherwise a product needs a
  // rule, and the vendor protocol takes precedence over bootloader commands.
  if (caps.HasDisplayModule) return UpdatePath::DisplayModule;
  bool ruled = false;
  for (const HeaderRule& rule : kRules) ruled |= rule.productType == productType;
  if (!ruled) return UpdatePath::None;
  if (caps.VortanProtocol) return UpdatePath::VendorProtocol;
  return caps.BootloaderCommandsSupported ? UpdatePath::Bootloader : UpdatePath::None;
}

bool FileFits(const ProductInfo& product, const HeaderRule& rule, const ProductFlash& f, const FileSummary& file) {
  const uint64_t payload = file.payloadSize;
  const uint32_t load = file.fields.loadAddress;
  switch (product.path) {
    case UpdatePath::Bootloader:
      // A bootloader file must fit in the writable flash. Unless the product pads images, it must
      // also be a whole number of maximum payloads.
      return payload > 0 && payload <= f.WritableBytes() && (f.padToFlash || payload % f.maxPayload == 0);
    case UpdatePath::VendorProtocol:
      // Whole packets, and whole sectors: a partial last sector cannot be compared.
      if (payload == 0 || f.packetSize == 0 || f.sectorSize == 0 || payload % f.packetSize != 0 ||
          payload % f.sectorSize != 0)
        return false;
      // An image at writeLow may reach high inclusive, and its version must not be lower than its
      // minimum version. A full image from readLow is allowed only for rules not limited to
      // applications.
      if (load == f.writeLow)
        return payload <= uint64_t{f.high} - f.writeLow + 1 && file.fields.version >= file.fields.minimumVersion;
      return !rule.applicationOnly && load == f.readLow && payload <= uint64_t{f.high} - f.readLow + 1;
    case UpdatePath::DisplayModule:
      // The payload must end before high, not at it. A plain payload's trimmed size must also lie
      // within the erased span; enciphered files skip that check.
      return load == f.writeLow && payload > 0 && payload <= uint64_t{f.high} - f.writeLow &&
             (!file.trimmedPayloadSize || *file.trimmedPayloadSize <= f.erasedFromWriteLow);
    case UpdatePath::None:
      return false;
  }
  return false;
}

}  // namespace

ProductInfo ProductOf(unsigned productType) {
  ProductInfo p;
  p.productType = productType;
  if (productType < 1 || productType > 28) return p;
  const Records r = RecordsOf(productType);
  p.path = PathOf(r.caps, productType);
  p.flash = FlashOf(r, 0);
  return p;
}

HeaderFields DefaultFields(const ProductInfo& product, const std::vector<uint8_t>& payload) {
  HeaderFields fields;
  for (const HeaderRule& rule : kRules) {
    if (rule.productType != product.productType) continue;
    fields.family = rule.family;
    fields.target = rule.target;
    fields.tag = rule.tag;
    break;
  }
  const ProductFlash& f = product.flash;
  fields.loadAddress = f.writeLow;
  if (product.path == UpdatePath::Bootloader) {
    // The flash after the update: the payload, then fill (padding, or the
    // erased flash beyond it), as the device's reads return it.
    const uint32_t group = f.readGroupData + f.readGroupPad;
    uint32_t sum = 0;
    for (uint64_t i = 0; i < f.WritableBytes(); ++i) {
      if (group != 0 && i % group >= f.readGroupData) continue;
      sum += i < payload.size() ? payload[i] : f.fillByte;
    }
    fields.imageChecksum = sum;
  }
  return fields;
}

HeaderFields DisplayFields(uint32_t uartClockMHz) {
  const ProductInfo product = ProductOf(kDisplayProduct);
  HeaderFields fields = DefaultFields(product, {});
  // A 32 MHz clock selects Q90B and any other clock selects Q90A. The command line limits the
  // clock to 16 or 32.
  fields.tag = uartClockMHz == 32 ? "Q90B" : "Q90A";
  return fields;
}

std::vector<unsigned> ProductsFitting(const FileSummary& file) {
  std::vector<unsigned> fitting;
  // A file that is not recognised, or whose checksum is bad, fits no product.
  if (!file.recognised || !file.checksumGood) return fitting;
  for (const HeaderRule& rule : kRules) {
    if (file.fields.family != rule.family || file.fields.target != rule.target) continue;
    // A rule with an empty tag accepts any tag.
    if (rule.tag[0] != 0 && file.fields.tag != rule.tag) continue;
    // Once a product fits, its further adjacent rules are not checked.
    if (!fitting.empty() && fitting.back() == rule.productType) continue;
    const ProductInfo product = ProductOf(rule.productType);
    // The records are rebuilt so that the flash can be taken for rule.mcu, which is 1 for one of
    // product 23's rules.
    const Records r = RecordsOf(rule.productType);
    if (FileFits(product, rule, FlashOf(r, rule.mcu), file)) fitting.push_back(rule.productType);
  }
  return fitting;
}

}  // namespace kxfw
