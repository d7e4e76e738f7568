/*
 * Models the USB side of a wheel. It builds the standard descriptors from a UsbWheelShape and
 * answers the standard control requests itself. Any other control request or bulk OUT transfer
 * goes first to the onControl or onBulkOut hook and then to the virtual Request or BulkData, which
 * here only stall or accept. Every reply then passes through a FIFO of injected faults, one fault
 * per transfer; FailNextControl and FailNextBulkOut fill it and ApplyFault drains it under mutex_.
 */
#include "kxdev/usb_wheel.h"

#include <algorithm>

namespace kxdev {

namespace {
// Low byte first, the USB byte order: 0x0200 becomes 00 02.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// A 7-byte endpoint descriptor: type 5, attributes 2 (bulk), the maximum packet size, and a zero
// polling interval.
void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint16_t maxPacket) {
  out.insert(out.end(), {7, 5, address, 2});
  Put16(out, maxPacket);
  out.push_back(0);
}
}  // namespace

UsbWheel::UsbWheel(UsbWheelShape shape) : shape_(std::move(shape)) {}

// USB 2.0 with class, subclass and protocol 0 (left to the interfaces) and a 64-byte control
// endpoint. String indices 1, 2 and 3 are the cases StringDescriptor answers, followed by one
// configuration.
std::vector<uint8_t> UsbWheel::DeviceDescriptor() {
  std::vector<uint8_t> d = {18, 1};
  Put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  Put16(d, shape_.vendorId);
  Put16(d, shape_.productId);
  Put16(d, shape_.revision);
  d.insert(d.end(), {1, 2, 3, 1});
  return d;
}

std::vector<uint8_t> UsbWheel::ConfigurationDescriptor() {
  const uint8_t endpoints = static_cast<uint8_t>((shape_.bulkIn ? 1 : 0) + (shape_.bulkOut ? 1 : 0));
  // The total length stays zero until the end. This gives one or two interfaces, configuration
  // value 1, bus-powered attributes 0x80 and 250 units of 2 mA.
  std::vector<uint8_t> c = {9, 2, 0, 0, static_cast<uint8_t>(shape_.dfuInterface ? 2 : 1), 1, 0, 0x80, 250};
  c.insert(c.end(), {9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0});
  if (shape_.bulkOut) Endpoint(c, kBulkOutEndpoint, shape_.outMaxPacket);
  if (shape_.bulkIn) Endpoint(c, kBulkInEndpoint, shape_.inMaxPacket);
  if (shape_.dfuInterface) {
    // Interface 1 has no endpoints and is class 0xFE, subclass 1, protocol 2: the DFU class in DFU
    // mode.
    c.insert(c.end(), {9, 4, 1, 0, 0, 0xFE, 1, 2, 0});
    // DFU functional descriptor: attributes, detach time-out, transfer size, version.
    c.insert(c.end(), {9, 0x21, 0x0B});
    Put16(c, 1000);
    Put16(c, 1024);
    Put16(c, 0x011A);
  }
  // Patched once everything is appended. With both bulk endpoints and the DFU interface it is
  // 9+9+7+7+9+9 = 50, so bytes 2 and 3 become 50 and 0.
  c[2] = static_cast<uint8_t>(c.size() & 0xFF);
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// Index 0 lists one language, 0x0409 (US English). Indices 1 to 3 are UTF-16 strings whose length
// byte is 2 plus two per code unit, so five units give 12. Any other index returns empty, which
// Control turns into a stall.
std::vector<uint8_t> UsbWheel::StringDescriptor(uint8_t index) {
  std::u16string text;
  switch (index) {
    case 0: {
      std::vector<uint8_t> languages = {4, 3};
      Put16(languages, 0x0409);
      return languages;
    }
    case 1:
      text = shape_.manufacturer;
      break;
    case 2:
      text = shape_.product;
      break;
    case 3:
      text = shape_.serial;
      break;
    default:
      return {};
  }
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + text.size() * 2), 3};
  for (char16_t ch : text) Put16(d, ch);
  return d;
}

// Each queued fault hits exactly one reply, in the order the faults were queued.
kxsim::UsbReply UsbWheel::ApplyFault(std::deque<TransferFault>& faults, kxsim::UsbReply reply) {
  std::lock_guard lock(mutex_);
  if (faults.empty()) return reply;
  const TransferFault fault = faults.front();
  faults.pop_front();
  return ApplyTransferFault(fault, std::move(reply));
}

// Short cuts the data and the accepted count to shortLength; for example, 18 bytes with
// shortLength 8 leaves 8. Late keeps the reply but marks it late.
kxsim::UsbReply ApplyTransferFault(const TransferFault& fault, kxsim::UsbReply reply) {
  switch (fault.kind) {
    case TransferFault::Kind::Stall:
      return kxsim::UsbReply::Stalled();
    case TransferFault::Kind::Short:
      if (reply.data.size() > fault.shortLength) reply.data.resize(fault.shortLength);
      reply.accepted = std::min(reply.accepted, fault.shortLength);
      return reply;
    case TransferFault::Kind::Late:
      reply.kind = kxsim::UsbReply::Kind::Late;
      reply.delay = fault.delay;
      return reply;
    case TransferFault::Kind::Never:
      return kxsim::UsbReply::NoAnswer();
  }
  return reply;
}

// GET_DESCRIPTOR (0x80/6), SET_CONFIGURATION (0x00/9) and GET_STATUS (0x80/0) are answered here.
// Faults apply to these replies too.
kxsim::UsbReply UsbWheel::Control(const kxsim::SetupPacket& setup, std::span<const uint8_t> dataOut) {
  std::optional<kxsim::UsbReply> reply;
  if (setup.bmRequestType == 0x80 && setup.bRequest == 6) {
    std::vector<uint8_t> descriptor;
    switch (setup.wValue >> 8) {
      case 1:
        descriptor = DeviceDescriptor();
        break;
      case 2:
        descriptor = ConfigurationDescriptor();
        break;
      case 3:
        descriptor = StringDescriptor(static_cast<uint8_t>(setup.wValue & 0xFF));
        break;
      case 6:  // device qualifier: only a high-speed device has one
        if (shape_.highSpeed) descriptor = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
        break;
      default:
        break;
    }
    // An unknown type, a string index above 3, or a qualifier asked of a full-speed device all
    // leave the descriptor empty and stall.
    reply = descriptor.empty() ? kxsim::UsbReply::Stalled() : kxsim::UsbReply::Answer(std::move(descriptor));
  } else if (setup.bmRequestType == 0x00 && setup.bRequest == 9) {
    reply = kxsim::UsbReply::Accept();
  } else if (setup.bmRequestType == 0x80 && setup.bRequest == 0) {
    reply = kxsim::UsbReply::Answer({0, 0});  // GET_STATUS: bus-powered, no remote wake-up
  } else {
    if (onControl) reply = onControl(setup, dataOut);
    if (!reply) reply = Request(setup, dataOut);
  }
  return ApplyFault(controlFaults_, std::move(*reply));
}

kxsim::UsbReply UsbWheel::BulkOut(uint8_t, std::span<const uint8_t> data) {
  std::optional<kxsim::UsbReply> reply;
  if (onBulkOut) reply = onBulkOut(data);
  if (!reply) reply = BulkData(data);
  return ApplyFault(bulkOutFaults_, std::move(*reply));
}

kxsim::UsbReply UsbWheel::Request(const kxsim::SetupPacket&, std::span<const uint8_t>) {
  return kxsim::UsbReply::Stalled();
}

kxsim::UsbReply UsbWheel::BulkData(std::span<const uint8_t>) { return kxsim::UsbReply::Accept(); }

void UsbWheel::Send(std::vector<uint8_t> packet) { port_->QueueIn(kBulkInEndpoint, std::move(packet)); }

void UsbWheel::SendAfter(kxsim::Ticks delay, std::vector<uint8_t> packet) {
  port_->QueueInAfter(delay, kBulkInEndpoint, std::move(packet));
}

void UsbWheel::SendAllAfter(kxsim::Ticks delay, std::vector<std::vector<uint8_t>> packets) {
  port_->QueueInAfter(delay, kBulkInEndpoint, std::move(packets));
}

void UsbWheel::FailNextControl(TransferFault fault) {
  std::lock_guard lock(mutex_);
  controlFaults_.push_back(fault);
}

void UsbWheel::FailNextBulkOut(TransferFault fault) {
  std::lock_guard lock(mutex_);
  bulkOutFaults_.push_back(fault);
}

}  // namespace kxdev
