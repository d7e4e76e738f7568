// A vendor-protocol product with its transport up, firmware files for it
// made by kxfw, the update called the way its request handler calls it,
// and what the wire carried.
#pragma once

#include <string>
#include <vector>

#include "firmware/bootloader_update.h"
#include "firmware_file_support.h"
#include "firmware_format.h"
#include "kxdev/vendor_wheel.h"
#include "product_fit.h"
#include "model_unit.h"
#include "update_request.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kOpenWrite = 13;
inline constexpr uint8_t kCloseWrite = 1;
inline constexpr uint8_t kRestart = 0x24;
inline constexpr uint8_t kStream = 71;
inline constexpr ULONG kSuccess2 = 0x400001;

// The flash of a microcontroller as the unit knows it.
inline kxdev::VendorFlash FlashOf(ULONG productType, uint8_t mcu = 0) {
  return kxdev::VendorMapOfProduct(productType)->flash[mcu];
}

// The file kxfw makes of `payload` for the product: its own header rule,
// loaded at the lowest writable address unless `loadAddress` says otherwise.
inline Bytes VendorFile(ULONG productType, const Bytes& payload, uint32_t version,
                        std::optional<uint32_t> loadAddress = std::nullopt, bool encipher = false) {
  kxfw::HeaderFields fields = kxfw::DefaultFields(kxfw::ProductOf(productType), payload);
  fields.version = version;
  if (loadAddress) fields.loadAddress = *loadAddress;
  fields.cipherA = 0x01020304u ^ version;
  fields.cipherB = 0x0BADCAFEu + version;
  return kxfw::MakeFirmwareFile(fields, payload, encipher);
}

// The flags of an update request.
struct UpdateFlags {
  bool verifyOnly = false;
  bool restartOnly = false;
};

struct VendorUnit : ModelUnit<kxdev::VendorWheel> {
  // The device sends `packet`; returns once the reader has handed it on.
  void DeviceSends(Bytes packet) {
    wheel->Send(std::move(packet));
    host.system.scheduler.Settle();
  }

  ULONG Update(UpdateFlags flags = {}) { return RequestUpdate(wdf, kRequester, flags.verifyOnly, flags.restartOnly); }

  // The vendor requests on the wire, in order.
  std::vector<kxsim::SetupPacket> Requests() {
    std::vector<kxsim::SetupPacket> setups;
    for (const kxsim::UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::Setup && x.setup.Kind() == 2) setups.push_back(x.setup);
    return setups;
  }
  size_t RequestsOf(uint8_t request) {
    size_t n = 0;
    for (const kxsim::SetupPacket& s : Requests()) n += s.bRequest == request;
    return n;
  }
  // The addresses the writes were opened at (value | index << 16).
  std::vector<uint32_t> WriteOpens() {
    std::vector<uint32_t> opens;
    for (const kxsim::SetupPacket& s : Requests())
      if (s.bRequest == kOpenWrite) opens.push_back(s.wValue | uint32_t{s.wIndex} << 16);
    return opens;
  }
  // Bytes sent on the bulk OUT pipe.
  size_t BulkOutBytes() {
    size_t n = 0;
    for (const kxsim::UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::BulkOut) n += x.data.size();
    return n;
  }

  // The microcontroller's flash from the bottom to the top of its main flash.
  Bytes Flash(uint8_t mcu = 0) {
    const kxdev::VendorFlash f = model->Map().flash[mcu];
    return model->ReadMemory(f.readLow, f.high - f.readLow + 1, mcu);
  }

  std::string Pdo() const { return device.node->pdoName; }
  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& e : host.system.eventLog.Entries()) texts.push_back(e.text);
    return texts;
  }
};

class VendorTest : public ::testing::Test, protected VendorUnit {
 protected:
  void StartProduct(ULONG productType) { ASSERT_EQ(VendorUnit::StartProduct(productType), STATUS_SUCCESS); }
};

inline std::string UpdateSucceeded(const std::string& pdo) {
  return "IOCTL Bulk Update succeeded for device " + pdo + ", Results:Code:400001 status:0.";
}

inline std::string UpdateFailed(const std::string& pdo, ULONG result, NTSTATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "Code:%x status:%x.", result, static_cast<unsigned>(status));
  return "UpdateDeviceFirmware failure for device " + pdo + ", Results:" + text;
}

}  // namespace kxtest
