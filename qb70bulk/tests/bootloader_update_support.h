// A bootloader product with its transport up, firmware files for it made by
// kxfw, and the update, erase, rebuild and images called the way their
// request handlers call them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "firmware/bootloader_update.h"
#include "firmware_file_support.h"
#include "firmware_format.h"
#include "kxdev/bootloader_wheel.h"
#include "product_fit.h"
#include "model_unit.h"
#include "update_request.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

// A payload filling `size` bytes of the product's writable flash, carrying
// `version` where the product's firmware keeps it (when that lies inside).
inline Bytes ImageWithVersion(ULONG productType, size_t size, uint16_t version) {
  const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(productType);
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 13 + productType + (i >> 9));
  const size_t at = size_t{static_cast<uint16_t>(map.firmwareVersionAddress - map.flashWriteLow)} * map.flashUnit;
  if (at + 1 < size) {
    image[at] = static_cast<uint8_t>(map.firmwareVersionLittleEndian ? version : version >> 8);
    image[at + 1] = static_cast<uint8_t>(map.firmwareVersionLittleEndian ? version >> 8 : version);
  }
  return image;
}

// The product's writable flash, in bytes, as the unit knows it.
inline size_t WritableFlashBytesOf(ULONG productType) {
  const kxdev::BootloaderMap map = *kxdev::BootloaderMapOfProduct(productType);
  return size_t{static_cast<uint16_t>(map.flashHigh - map.flashWriteLow + 1)} * map.flashUnit;
}

// The file kxfw makes of `payload` for the product.
inline Bytes FirmwareFile(ULONG productType, const Bytes& payload, uint32_t version, bool encipher = false) {
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(productType), payload);
  fields.version = version;
  fields.cipherA = 0x5A5A0000u + version;
  fields.cipherB = 0x00C0FFEEu ^ version;
  return kxfw::MakeFirmwareFile(fields, payload, encipher);
}

// A unit of a product with its transport up, and the calls of the requests.
struct BootloaderUnit : ModelUnit<kxdev::BootloaderWheel> {
  ULONG Update(const char* account = kRequester) { return RequestUpdate(wdf, account); }

  // Bulk packets on the wire, in order: OUT when `out`, else IN.
  std::vector<Bytes> Packets(bool out) {
    std::vector<Bytes> packets;
    const auto kind = out ? kxsim::UsbExchange::Kind::BulkOut : kxsim::UsbExchange::Kind::BulkIn;
    for (const kxsim::UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == kind) packets.push_back(x.data);
    return packets;
  }
  // OUT packets whose command code is `code`.
  size_t CommandsSent(uint8_t code) {
    size_t n = 0;
    for (const Bytes& p : Packets(true)) n += p.size() > 1 && p[0] == 0xFF && p[1] == code;
    return n;
  }

  std::string Pdo() const { return device.node->pdoName; }

  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& e : host.system.eventLog.Entries()) texts.push_back(e.text);
    return texts;
  }
};

class BootloaderTest : public ::testing::Test, protected BootloaderUnit {
 protected:
  void StartProduct(ULONG productType) { ASSERT_EQ(BootloaderUnit::StartProduct(productType), STATUS_SUCCESS); }
};

// A packet of `size` bytes: `head`, then zeros.
inline Bytes Packet(std::initializer_list<uint8_t> head, size_t size) {
  Bytes p(head);
  p.resize(size, 0);
  return p;
}

}  // namespace kxtest
