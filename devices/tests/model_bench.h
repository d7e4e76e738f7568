// A firmware model on a port of its own, driven from the host's side with
// hand-built packets and requests, in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kxdev/answer_faults.h"
#include "kxdev/wheel_factory.h"
#include "kxsim/system.h"
#include "kxsim/usb_bus.h"
#include "platform/usb.h"

namespace kxdevtest {

using Bytes = std::vector<uint8_t>;

class ModelBench {
 public:
  explicit ModelBench(ULONG productType) : wheel(kxdev::MakeWheel(productType)), port(system.scheduler, *wheel) {
    wheel->Attached(port);
  }

  template <typename Model>
  Model& As() {
    auto* model = dynamic_cast<Model*>(wheel.get());
    EXPECT_NE(model, nullptr);
    return *model;
  }

  // One bulk OUT transfer; false when the device stalled it.
  bool Out(const Bytes& packet) {
    NTSTATUS status = STATUS_PENDING;
    port.BulkOut(0x01, packet.data(), packet.size(), [&status](const kxsim::UsbCompletion& c) { status = c.status; });
    EXPECT_NE(status, STATUS_PENDING);
    return status == STATUS_SUCCESS;
  }

  // Lets `ticks` of virtual time pass and whatever fell due run.
  void Advance(kxsim::Ticks ticks) {
    system.scheduler.Sleep(ticks);
    system.scheduler.Settle();
  }

  // The IN packets the device has sent so far (taken).
  std::vector<Bytes> TakeIn() {
    std::vector<Bytes> packets;
    while (port.QueuedIn(0x81) > 0) {
      Bytes buffer(4096);
      size_t got = 0;
      port.PostRead(0x81, buffer.data(), buffer.size(), [&got](const kxsim::UsbCompletion& c) { got = c.bytes; });
      buffer.resize(got);
      packets.push_back(std::move(buffer));
    }
    return packets;
  }

  // Sends `packet` and collects what the device answers within one answer time.
  std::vector<Bytes> Exchange(const Bytes& packet) {
    Out(packet);
    Advance(kxdev::kAnswerLatency);
    return TakeIn();
  }

  struct Control {
    bool completed = false;
    bool stalled = false;
    Bytes data;
  };
  // A vendor request to the device; IN requests read up to `length` bytes.
  Control Vendor(bool in, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes out = {}) {
    kxsim::SetupPacket setup;
    setup.bmRequestType = in ? 0xC0 : 0x40;
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = in ? length : static_cast<uint16_t>(out.size());
    auto result = std::make_shared<Control>();
    auto buffer = std::make_shared<Bytes>(in ? Bytes(length) : std::move(out));
    const uint64_t id = port.Control(setup, buffer->data(), buffer->size(),
                                     [result, buffer](const kxsim::UsbCompletion& c) {
                                       result->completed = true;
                                       result->stalled = c.usbdStatus == USBD_STATUS_STALL_PID;
                                       result->data.assign(buffer->begin(), buffer->begin() + c.bytes);
                                     });
    if (!result->completed) {
      // Late or never: give it the host's 500 ms, then cancel what is left.
      Advance(kxsim::Ms(500));
      if (!result->completed) {
        port.Cancel(id);
        Control gaveUp = *result;
        gaveUp.completed = false;
        return gaveUp;
      }
    }
    return *result;
  }

  kxsim::System system;
  std::unique_ptr<kxdev::UsbWheel> wheel;
  kxsim::UsbPort port;
};

// A bulk command as the host builds it: 0xFF, code, two parameter bytes,
// data, zeros up to `size`.
inline Bytes Command(uint8_t code, uint8_t p2, uint8_t p3, const Bytes& data, size_t size) {
  Bytes packet(size, 0);
  packet[0] = 0xFF;
  packet[1] = code;
  packet[2] = p2;
  packet[3] = p3;
  for (size_t i = 0; i < data.size() && 4 + i < size; ++i) packet[4 + i] = data[i];
  return packet;
}

}  // namespace kxdevtest
