// A host with one wheel whose transport is up, and the helpers the
// transport tests share: handles, pending reads, packets from the device.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host/kxwbulk_host.h"
#include "host/transport_setup.h"
#include "kxsim/framework_host.h"
#include "transport/continuous_reader.h"

namespace kxtest {

inline constexpr ULONG kPendReadCode = 0x222050;
inline constexpr ULONG kSendCode = 0x222090;

// A host with one wheel of a product type. Start plugs it and brings its
// transport up; the transport comes down when the unit goes, also when a
// test stops at a failed assertion.
struct TransportUnit {
  kxwbulk::Host host;
  kxdev::PluggedDevice device;
  kxdev::UsbWheel* wheel = nullptr;
  WDFDEVICE wdf = nullptr;
  PFDO_DATA ctx = nullptr;

  TransportUnit() = default;
  TransportUnit(const TransportUnit&) = delete;
  TransportUnit& operator=(const TransportUnit&) = delete;
  ~TransportUnit() { kxwbulk::TearDownTransport(device); }

  // The add's status when the wheel was not added, else the set-up's.
  NTSTATUS Start(ULONG productType, kxwbulk::TransportOptions options = {}) {
    device = host.PlugProduct(productType);
    if (!device.Added()) return device.addStatus;
    wheel = host.Wheel(device);
    wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    ctx = FdoGetData(wdf);
    return kxwbulk::SetUpTransport(device, options);
  }
};

class TransportTest : public ::testing::Test, protected TransportUnit {
 protected:
  std::vector<WDFFILEOBJECT> handles;

  void Start(ULONG productType, kxwbulk::TransportOptions options = {}) {
    ASSERT_EQ(TransportUnit::Start(productType, options), STATUS_SUCCESS);
  }

  void TearDown() override {
    for (WDFFILEOBJECT h : handles) kxsim::fx::CloseHandle(h);
    handles.clear();
    kxwbulk::TearDownTransport(device);
    kxsim::fx::SetReaderCompletionThreads(1);
  }

  WDFFILEOBJECT Open() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    WDFFILEOBJECT file = kxsim::fx::OpenHandle(*device.node, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    handles.push_back(file);
    return file;
  }

  void Close(WDFFILEOBJECT file) {
    std::erase(handles, file);
    kxsim::fx::CloseHandle(file);
  }

  kxsim::fx::IoCall PendRead(WDFFILEOBJECT file, size_t outputLength) {
    kxsim::fx::IoCall call = kxsim::fx::NewIoControl(file, kPendReadCode, {}, outputLength);
    PendBulkReadRequest(wdf, call.request);
    return call;
  }

  // The device sends `packet`; returns once the reader has handed it on.
  void DeviceSends(std::vector<uint8_t> packet) {
    wheel->Send(std::move(packet));
    host.system.scheduler.Settle();
  }

  // The packet as a read receives it: zero-filled to MaxPacket.
  std::vector<uint8_t> AsRead(std::vector<uint8_t> packet) const {
    packet.resize(ctx->BasicCaps.MaxPacket, 0);
    return packet;
  }

  std::vector<std::string> EventTexts() {
    std::vector<std::string> texts;
    for (const auto& e : host.system.eventLog.Entries()) texts.push_back(e.text);
    return texts;
  }
};

}  // namespace kxtest
