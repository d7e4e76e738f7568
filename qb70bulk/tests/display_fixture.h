// A display product whose transport is up, with its UART bridge and display
// chip, and helpers the display tests share: the bridge's transcript, the
// link buffers, and NVDS images built record by record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "display/display_results.h"
#include "display/nvds.h"
#include "display/topboard_link.h"
#include "kxdev/display_bridge.h"
#include "kxdev/vendor_wheel.h"
#include "transport_fixture.h"

namespace kxtest {

using Bytes = std::vector<uint8_t>;
using kxdev::DisplayEvent;

// An NVDS image: the 4-byte header, records (tag, status, length, data
// padded with 0xFF to 4), 0xFF to the end.
class NvdsImage {
 public:
  NvdsImage() : bytes_{'N', 'V', 'D', 'S'} {}
  NvdsImage& Record(uint8_t tag, Bytes data, uint8_t status = 0x06) {
    bytes_.push_back(tag);
    bytes_.push_back(status);
    bytes_.push_back(static_cast<uint8_t>(data.size()));
    bytes_.push_back(static_cast<uint8_t>(data.size() >> 8));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    while (bytes_.size() % 4 != 0) bytes_.push_back(0xFF);
    return *this;
  }
  // Every tag a valid image needs, each with two bytes of its own number.
  NvdsImage& RequiredTags() {
    for (uint8_t tag : {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 16, 17, 18, 19}) Record(tag, {tag, tag});
    return *this;
  }
  Bytes Build(size_t size = 4096) const {
    Bytes image = bytes_;
    image.resize(size, 0xFF);
    return image;
  }
  size_t Used() const { return bytes_.size(); }

 private:
  Bytes bytes_;
};

class DisplayTest : public ::testing::Test, protected TransportUnit {
 protected:
  kxdev::DisplayBridge* bridge = nullptr;
  AUX_STATE* aux = nullptr;
  Bytes tx, rx, expected;

  void SetUp() override {
    ASSERT_EQ(TransportUnit::Start(18), STATUS_SUCCESS);
    auto* vendor = dynamic_cast<kxdev::VendorWheel*>(wheel);
    ASSERT_NE(vendor, nullptr);
    bridge = vendor->Bridge();
    ASSERT_NE(bridge, nullptr);
    aux = ctx->BasicCaps.AuxState;
    tx.assign(ctx->BulkBufferSize, 0);
    rx.assign(ctx->BulkBufferSize, 0);
    expected.assign(ctx->BulkBufferSize, 0);
  }

  kxsim::Ticks Now() { return host.system.scheduler.Now(); }

  // The link parameters a detection of the default module finds.
  void UseDetectedLink(ULONG uartFreqMHz = 16, ULONG initialBaud = 9600, ULONG targetBaud = 115200) {
    aux->UartFreqMHz = uartFreqMHz;
    aux->InitialBaud = initialBaud;
    aux->TargetBaud = targetBaud;
    aux->Detected = 1;
  }

  NTSTATUS Connect(ULONG initialBaud = 9600, ULONG targetBaud = 115200, ULONG uartFreqMHz = 16) {
    return BTDisplayQNConnectToTopboard(wdf, initialBaud, targetBaud, uartFreqMHz, tx.data(),
                                        static_cast<ULONG>(tx.size()), rx.data(), static_cast<ULONG>(rx.size()),
                                        expected.data(), static_cast<ULONG>(expected.size()));
  }
  bool LinkUp() { return InterlockedCompareExchange(&aux->Connected, 0, 0) != 0; }

  // The bridge's transcript from here on.
  void Mark() {
    bridge->ClearTranscript();
    wheel->Port().ClearTranscript();
  }
  std::vector<DisplayEvent> Events(DisplayEvent::Kind kind) {
    std::vector<DisplayEvent> events;
    for (const DisplayEvent& e : bridge->Transcript())
      if (e.kind == kind) events.push_back(e);
    return events;
  }
  // The frames the chip received (with a good CRC): command and payload.
  std::vector<std::pair<uint8_t, Bytes>> Frames() {
    std::vector<std::pair<uint8_t, Bytes>> frames;
    for (const DisplayEvent& e : Events(DisplayEvent::Kind::Frame))
      if (e.note.empty()) frames.emplace_back(e.command, e.bytes);
    return frames;
  }
  std::vector<uint8_t> FrameCommands() {
    std::vector<uint8_t> commands;
    for (const auto& [command, payload] : Frames()) commands.push_back(command);
    return commands;
  }
  long FrameCount(uint8_t command) {
    const std::vector<uint8_t> commands = FrameCommands();
    return std::count(commands.begin(), commands.end(), command);
  }
  // Bridge requests other than the free-room polls: request, value, index.
  std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> Requests() {
    std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> requests;
    for (const DisplayEvent& e : Events(DisplayEvent::Kind::Request))
      if (e.request != 0x4C) requests.emplace_back(e.request, e.value, e.index);
    return requests;
  }
  size_t RequestCount(uint8_t request, std::optional<uint16_t> value = std::nullopt) {
    size_t n = 0;
    for (const DisplayEvent& e : Events(DisplayEvent::Kind::Request))
      n += e.request == request && (!value || e.value == *value);
    return n;
  }
  // Bulk OUT packets the driver sent, as the bus saw them.
  std::vector<Bytes> BulkOut() {
    std::vector<Bytes> packets;
    for (const kxsim::UsbExchange& x : wheel->Port().Transcript())
      if (x.kind == kxsim::UsbExchange::Kind::BulkOut) packets.push_back(x.data);
    return packets;
  }

  BTDisplayQNOpParams ReadParams(ULONG attempts = 5) {
    BTDisplayQNOpParams p{};
    p.UartFreqMHz = aux->UartFreqMHz;
    p.InitialBaud = aux->InitialBaud;
    p.TargetBaud = aux->TargetBaud;
    p.Attempts = attempts;
    p.RetryDelayMs = 100;
    return p;
  }
};

}  // namespace kxtest
