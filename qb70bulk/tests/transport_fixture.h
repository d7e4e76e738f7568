// A host with one wheel started the way the platform starts it (added and
// prepared by the plug-and-play manager), and the helpers the transport
// tests share: handles, pending reads, packets from the device.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "host/kxwbulk_host.h"
#include "kxsim/framework_host.h"
#include "transport/continuous_reader.h"

namespace kxtest {

inline constexpr ULONG kPendReadCode = 0x222050;
inline constexpr ULONG kSendCode = 0x222090;

// A host with one wheel of a product type. Start plugs it: the wheel is
// added and started; it is unplugged when the unit goes, also when a test
// stops at a failed assertion.
struct TransportUnit {
  kxwbulk::Host host;
  kxdev::PluggedDevice device;
  kxdev::UsbWheel* wheel = nullptr;
  WDFDEVICE wdf = nullptr;
  PFDO_DATA ctx = nullptr;

  TransportUnit() = default;
  TransportUnit(const TransportUnit&) = delete;
  TransportUnit& operator=(const TransportUnit&) = delete;

  // The add's status when the wheel was not added, else the start's.
  NTSTATUS Start(ULONG productType) {
    device = host.PlugProduct(productType);
    wheel = host.Wheel(device);
    if (!NT_SUCCESS(device.addStatus)) return device.addStatus;
    if (!NT_SUCCESS(device.startStatus)) return device.startStatus;
    wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
    ctx = FdoGetData(wdf);
    return STATUS_SUCCESS;
  }
};

class TransportTest : public ::testing::Test, protected TransportUnit {
 protected:
  std::vector<WDFFILEOBJECT> handles;

  void Start(ULONG productType) { ASSERT_EQ(TransportUnit::Start(productType), STATUS_SUCCESS); }

  void TearDown() override {
    for (WDFFILEOBJECT h : handles) kxsim::fx::CloseHandle(h);
    handles.clear();
    kxsim::fx::SetReaderCompletionThreads(1);
  }

  WDFFILEOBJECT Open() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    WDFFILEOBJECT file = kxsim::fx::OpenHandle(*device.node, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (file != nullptr) handles.push_back(file);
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
