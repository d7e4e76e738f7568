/*
 * Simulates a HID-class USB unit with a selectable device code. It builds device and configuration
 * descriptors from a HidWheelShape, answers a few standard control requests, and serves vendor
 * requests for mode query, status and mode switch. Control holds the mutex throughout and logs
 * each request that reaches the vendor path with its time, answer name and returned data. Queued
 * per-request faults or a standing descriptor fault can alter the replies. The accessors read the
 * log, the device code and the configuration state under the same mutex.
 */
#include "kxdev/hid_mode_wheel.h"

#include <algorithm>

#include "kxfamily/identity.h"
#include "kxfamily/protocol.h"
#include "kxsim/system.h"

namespace kxdev {

namespace {

constexpr uint8_t kInterruptInEndpoint = 0x81;
constexpr uint16_t kReportDescriptorLength = 0x0089;

// Writes the low byte first, as USB descriptors require, so 0x0200 becomes 00 02.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Matches only GET_DESCRIPTOR (request 6) sent standard, to the device, device-to-host; the
// descriptor type sits in the high byte of wValue.
bool IsDescriptorRead(const kxsim::SetupPacket& s) { return s.bmRequestType == 0x80 && s.bRequest == 6; }

// The unit's own requests go to the interface as vendor requests.
constexpr uint8_t kVendorInterfaceIn = 0xC1;
// 0xC1 is vendor, interface, device-to-host; 0x41 is the same host-to-device.
constexpr uint8_t kVendorInterfaceOut = 0x41;

}  // namespace

HidWheelShape HidShapeOfProduct(uint32_t productType) {
  const KxHidIdentity identity = KxHidIdentityOfType(productType);
  HidWheelShape shape;
  shape.vendorId = KX_FAMILY_VENDOR_ID;
  shape.productId = identity.productId;
  shape.revision = identity.revision;
  // Only product types 11, 18 and 20 report the extended capability and accept the extended device
  // code in SET_MODE.
  shape.offersExtendedMode = productType == 11 || productType == 18 || productType == 20;
  return shape;
}

// Every unit starts on the standard device code, whatever its shape.
HidModeWheel::HidModeWheel(HidWheelShape shape)
    : shape_(std::move(shape)), deviceCode_(KX_HID_DEVICE_CODE_STANDARD) {}

std::vector<uint8_t> HidModeWheel::DeviceDescriptor() const {
  // The 18-byte device descriptor declares USB 2.0, class given by the interface, a 64-byte
  // control endpoint, string indices 1 and 2, no serial string and one configuration.
  std::vector<uint8_t> d = {18, 1};
  Put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  Put16(d, shape_.vendorId);
  Put16(d, shape_.productId);
  Put16(d, shape_.revision);
  d.insert(d.end(), {1, 2, 0, 1});
  return d;
}

std::vector<uint8_t> HidModeWheel::ConfigurationDescriptor() const {
  // A configuration supplied in the shape is returned unchanged in place of the built one.
  if (shape_.configuration) return *shape_.configuration;
  // The header's total length is patched at the end; it declares one interface, configuration
  // value 1, bus powered and 250 units of 2 mA.
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 250};
  c.insert(c.end(), {9, 4, 0, 0, 1, 3, 0, 0, 0});  // one HID interface, one endpoint
  c.insert(c.end(), {9, 0x21});                    // HID descriptor: version, country, one report descriptor
  Put16(c, 0x0111);
  c.insert(c.end(), {0, 1, 0x22});
  Put16(c, kReportDescriptorLength);
  c.insert(c.end(), {7, 5, kInterruptInEndpoint, 3});
  Put16(c, 64);
  c.push_back(1);
  // The total length is filled in last: 9+9+9+7 = 34 bytes, so c[2] is 34 and c[3] is 0.
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

void HidModeWheel::FailNext(uint8_t request, TransferFault fault) {
  std::lock_guard lock(mutex_);
  // Faults queue per request code, and TakeFault hands them out oldest first, one per matching
  // request.
  faults_[request].push_back(fault);
}

void HidModeWheel::FailDescriptorReads(TransferFault fault) {
  std::lock_guard lock(mutex_);
  // Unlike per-request faults, this one stays and applies to every descriptor read until replaced.
  descriptorFault_ = fault;
}

// The caller must hold mutex_; returns nothing when no fault is queued for this request.
std::optional<TransferFault> HidModeWheel::TakeFault(uint8_t request) {
  auto it = faults_.find(request);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  TransferFault fault = it->second.front();
  it->second.pop_front();
  return fault;
}

// Returned by value, so the caller keeps a snapshot after the lock is released.
std::vector<HidRequestSeen> HidModeWheel::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

uint16_t HidModeWheel::DeviceCode() {
  std::lock_guard lock(mutex_);
  return deviceCode_;
}

bool HidModeWheel::Configured() {
  std::lock_guard lock(mutex_);
  return configured_;
}

namespace {

// The reply a fault makes of the unit's own; `answer` names what was done.
kxsim::UsbReply Apply(const TransferFault& fault, kxsim::UsbReply reply, std::string* answer) {
  // Indexed by fault kind, so the order must follow the enumerators of TransferFault::Kind.
  static const char* const kNames[] = {"stall", "short", "late", "never"};
  *answer = kNames[static_cast<int>(fault.kind)];
  return ApplyTransferFault(fault, std::move(reply));
}

}  // namespace

kxsim::UsbReply HidModeWheel::Vendor(const kxsim::SetupPacket& setup) {
  // Called with the lock held.
  std::vector<uint8_t> answer(KX_HID_ANSWER_LENGTH, 0);
  // An unknown request, or a known one with the wrong direction or a nonzero length, falls out of
  // the switch and stalls.
  switch (setup.bRequest) {
    case KX_HID_REQUEST_MODE_QUERY:
      if (setup.bmRequestType != kVendorInterfaceIn) break;
      answer[0] = static_cast<uint8_t>(shape_.firmwareVersion & 0xFF);
      answer[1] = static_cast<uint8_t>(shape_.firmwareVersion >> 8);
      answer[7] = shape_.offersExtendedMode ? KX_HID_QUERY_EXTENDED_MODE : 1;
      return kxsim::UsbReply::Answer(std::move(answer));
    case KX_HID_REQUEST_STATUS:
      if (setup.bmRequestType != kVendorInterfaceIn) break;
      answer[0] = configured_ ? 1 : 0;
      answer[1] = static_cast<uint8_t>(deviceCode_ & 0xFF);
      answer[2] = static_cast<uint8_t>(deviceCode_ >> 8);
      return kxsim::UsbReply::Answer(std::move(answer));
    case KX_HID_REQUEST_SET_MODE: {
      if (setup.bmRequestType != kVendorInterfaceOut || setup.wLength != 0) break;
      // The standard code is always accepted. Any other value stalls and leaves deviceCode_ as it
      // was, including the extended code on shapes without it.
      const bool known = setup.wValue == KX_HID_DEVICE_CODE_STANDARD ||
                         (setup.wValue == KX_HID_DEVICE_CODE_EXTENDED && shape_.offersExtendedMode);
      if (!known) break;
      deviceCode_ = setup.wValue;
      return kxsim::UsbReply::Accept();
    }
    default:
      break;
  }
  return kxsim::UsbReply::Stalled();
}

kxsim::UsbReply HidModeWheel::Control(const kxsim::SetupPacket& setup, std::span<const uint8_t>) {
  std::lock_guard lock(mutex_);
  if (IsDescriptorRead(setup)) {
    std::vector<uint8_t> descriptor;
    // Descriptor types other than device (1) and configuration (2) leave descriptor empty, so the
    // read stalls.
    if ((setup.wValue >> 8) == 1) descriptor = DeviceDescriptor();
    if ((setup.wValue >> 8) == 2) descriptor = ConfigurationDescriptor();
    kxsim::UsbReply reply =
        descriptor.empty() ? kxsim::UsbReply::Stalled() : kxsim::UsbReply::Answer(std::move(descriptor));
    std::string ignored;
    // The fault's answer name is thrown away because descriptor reads are not logged.
    return descriptorFault_ ? Apply(*descriptorFault_, std::move(reply), &ignored) : reply;
  }
  if (setup.bmRequestType == 0x00 && setup.bRequest == 9) {  // SET_CONFIGURATION
    // Any nonzero configuration value counts as configured; zero unconfigures.
    configured_ = setup.wValue != 0;
    return kxsim::UsbReply::Accept();
  }
  if (setup.bmRequestType == 0x80 && setup.bRequest == 0) return kxsim::UsbReply::Answer({0, 0});  // GET_STATUS
  // Requests with any other Kind() stall here without being logged.
  if (setup.Kind() != 2) return kxsim::UsbReply::Stalled();

  HidRequestSeen seen;
  seen.time = kxsim::System::Current().scheduler.Now();
  seen.setup = setup;
  // A request that stalls or is never answered does nothing in the unit.
  const std::optional<TransferFault> fault = TakeFault(setup.bRequest);
  kxsim::UsbReply reply;
  // These faults replace the reply before Vendor runs, so a SET_MODE under such a fault leaves
  // deviceCode_ unchanged.
  if (fault && (fault->kind == TransferFault::Kind::Stall || fault->kind == TransferFault::Kind::Never)) {
    reply = Apply(*fault, kxsim::UsbReply::Accept(), &seen.answer);
  } else {
    reply = Vendor(setup);
    if (reply.kind == kxsim::UsbReply::Kind::Stall)
      seen.answer = "stall";
    else
      seen.answer = setup.DeviceToHost() ? "data" : "accepted";
    // Other fault kinds alter only a successful reply; when Vendor stalls, the stall stands and
    // the fault is still used up.
    if (fault && reply.kind != kxsim::UsbReply::Kind::Stall) reply = Apply(*fault, std::move(reply), &seen.answer);
  }
  // Logged data is cut to wLength: with wLength 4, only the first four reply bytes are kept.
  if (reply.kind != kxsim::UsbReply::Kind::Stall && reply.kind != kxsim::UsbReply::Kind::Never && setup.DeviceToHost())
    seen.data.assign(reply.data.begin(), reply.data.begin() + std::min<size_t>(reply.data.size(), setup.wLength));
  requests_.push_back(std::move(seen));
  return reply;
}

// Bulk OUT transfers are not served and always stall.
kxsim::UsbReply HidModeWheel::BulkOut(uint8_t, std::span<const uint8_t>) { return kxsim::UsbReply::Stalled(); }

}  // namespace kxdev
