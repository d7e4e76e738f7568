// Brings a plugged device's USB side up the way hardware preparation does
// for the transport (USB target, configuration, pipes, capability records,
// the continuous reader) and takes it down again the way release does.
// Tests and benchmarks of the transport start devices with it.
#pragma once

#include "core/device_context.h"
#include "kxdev/bus.h"

namespace kxwbulk {

struct TransportOptions {
  bool configureReader = true;
  bool startReader = true;
};

NTSTATUS SetUpTransport(const kxdev::PluggedDevice& device, TransportOptions options = {});
// Final stop of the reader, records freed. Safe to call twice.
void TearDownTransport(const kxdev::PluggedDevice& device);

}  // namespace kxwbulk
