/*
 * Builds a simulated host, plugs one device per --sim product type (the display product when none
 * is given) and hands out handles to their device interfaces. The constructor fills devices_ and
 * types_ in step, so one index picks both a plugged device and its product type. Every handle Open
 * gets is kept in opened_ and closed by the destructor. After the closes the destructor settles
 * the scheduler, and only then writes the --trace file and prints the event log. WriteTrace merges
 * the USB transcripts of all wheels by virtual time into one JSON object per line.
 */
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/product_identity.h"
#include "device_calls.h"

namespace kxctl {

namespace {

// The display product: what kxctl talks to when no --sim is given.
constexpr unsigned kDefaultProductType = QB70_PRODUCT_TYPE_DISPLAY;

// Lays a setup packet out as its 8 wire bytes: the two one-byte fields, then wValue, wIndex and
// wLength each low byte first, so wValue 0x0100 gives 00 01.
std::vector<uint8_t> SetupBytes(const kxsim::SetupPacket& s) {
  return {s.bmRequestType,
          s.bRequest,
          static_cast<uint8_t>(s.wValue),
          static_cast<uint8_t>(s.wValue >> 8),
          static_cast<uint8_t>(s.wIndex),
          static_cast<uint8_t>(s.wIndex >> 8),
          static_cast<uint8_t>(s.wLength),
          static_cast<uint8_t>(s.wLength >> 8)};
}

}  // namespace

// options_ keeps a reference, so the Options passed in must outlive the Session.
Session::Session(const Options& options) : options_(options), host_(std::make_unique<kxwbulk::Host>()) {
  types_ = options.simulated.empty() ? std::vector<unsigned>{kDefaultProductType} : options.simulated;
  // Devices are plugged in the order of types_, so index i of devices_ and of types_ describe the
  // same wheel, and --device counts in this order.
  for (unsigned type : types_) devices_.push_back(host_->PlugProduct(type));
}

Session::~Session() {
  // Every handle Open handed out is closed before the scheduler settles; the trace and the event
  // log are read only after both.
  for (HANDLE h : opened_) kxsim::user::CloseHandle(h);
  host_->system.scheduler.Settle();
  if (!options_.traceFile.empty()) WriteTrace();
  if (options_.events) PrintEvents();
}

std::u16string Session::InterfaceOf(size_t index) { return host_->InterfaceLink(devices_[index]); }

NTSTATUS Session::Open(size_t index, HANDLE* handle) {
  *handle = nullptr;
  const std::u16string link = InterfaceOf(index);
  // A device that did not start, or is gone, has no interface; OpenChosen tells this status apart
  // from other failures.
  if (link.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS status = kxsim::user::OpenDevice(link, handle);
  // Only successful opens are recorded, for the destructor to close.
  if (NT_SUCCESS(status)) opened_.push_back(*handle);
  return status;
}

HANDLE Session::OpenChosen() {
  // For example --device 3 with one plugged device stops here with a usage error and no handle.
  if (options_.device >= devices_.size()) {
    Fail("no device " + std::to_string(options_.device) + ": " + std::to_string(devices_.size()) +
         " plugged (--device counts from 0)");
    return nullptr;
  }
  HANDLE handle = nullptr;
  const NTSTATUS status = Open(options_.device, &handle);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
    Fail("device " + std::to_string(options_.device) + " has no device interface to open (it did not start): " +
         StatusName(status));
    return nullptr;
  }
  if (!NT_SUCCESS(status)) {
    Fail(FailureText("opening device " + std::to_string(options_.device), status));
    return nullptr;
  }
  return handle;
}

// Every exchange of every plugged device, in the order of virtual time.
void Session::WriteTrace() {
  // Each exchange keeps its time and device index so the merged list can be sorted and labelled.
  struct Line {
    kxsim::Ticks time;
    size_t device;
    nlohmann::ordered_json object;
  };
  std::vector<Line> lines;
  for (size_t d = 0; d < devices_.size(); ++d) {
    kxdev::UsbWheel* wheel = host_->Wheel(devices_[d]);
    // A plugged device without a wheel adds no lines.
    if (wheel == nullptr) continue;
    for (const kxsim::UsbExchange& e : wheel->Port().Transcript()) {
      std::string kind;
      std::vector<uint8_t> bytes;
      if (e.kind == kxsim::UsbExchange::Kind::Setup) {
        kind = "setup";
        bytes = SetupBytes(e.setup);
        bytes.insert(bytes.end(), e.data.begin(), e.data.end());  // with its data stage
      } else if (e.kind == kxsim::UsbExchange::Kind::BulkOut) {
        kind = "out";
        bytes = e.data;
      } else if (e.kind == kxsim::UsbExchange::Kind::BulkIn) {
        kind = "in";
        bytes = e.data;
      } else {
        continue;  // pipe and port resets carry no bytes
      }
      // t_ms is the exchange's time divided by kTicksPerMs; dev is the index in --sim order.
      nlohmann::ordered_json object = {{"t_ms", e.time / kxsim::kTicksPerMs}, {"dev", d}, {"kind", kind},
                               {"hex", HexBytes(bytes)}};
      lines.push_back({e.time, d, std::move(object)});
    }
  }
  // stable_sort keeps exchanges with equal times in their gathered order: by device index, then
  // each transcript's own order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
  // trunc replaces any earlier trace; if the file cannot be opened nothing is written and Fail
  // reports it.
  std::ofstream out(options_.traceFile, std::ios::trunc);
  if (!out) {
    Fail("cannot write the trace file '" + options_.traceFile + "'");
    return;
  }
  for (const Line& line : lines) out << line.object.dump() << '\n';
}

void Session::PrintEvents() {
  const auto entries = host_->system.eventLog.Entries();
  if (options_.json) {
    nlohmann::json list = nlohmann::json::array();
    // In --json mode the whole log is one object with an events array, each entry its message id
    // in hex and its text.
    for (const auto& e : entries) list.push_back({{"id", StatusHex(static_cast<NTSTATUS>(e.messageId))}, {"text", e.text}});
    std::printf("%s\n", nlohmann::json({{"events", list}}).dump().c_str());
    return;
  }
  std::printf("event log (%zu entries):\n", entries.size());
  for (const auto& e : entries) std::printf("  %s %s\n", StatusHex(static_cast<NTSTATUS>(e.messageId)).c_str(), e.text.c_str());
}

}  // namespace kxctl
