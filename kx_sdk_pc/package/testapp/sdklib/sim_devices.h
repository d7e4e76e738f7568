// The simulated wheels of the stand-in SDK library: device models with their
// identity, capabilities and properties, and the input state of a device at a
// given time (axes, buttons, POVs and encoders move with time), in the SDK's
// own format and in the DirectInput and XInput layouts.
#pragma once

#include <cstdint>

#include "bridge/kx_api.h"

namespace kxsim {

inline constexpr uint16_t kVendorId = 0x37A5;
// Input samples of the history are taken at this period (250 per second).
inline constexpr uint64_t kSamplePeriodMs = 4;

enum class PropertyType : uint8_t { kDecimal, kHex, kReal, kString };

struct PropertyModel {
  uint32_t id;
  const char* name;
  uint32_t access;  // KX_API_ACCESS_* bits
  PropertyType type;
  bool has_range;
  int32_t min_i32, max_i32;
  double min_f64, max_f64;
  bool has_default;
  int32_t default_i32;
  double default_f64;
};

struct DeviceModel {
  const char* name;
  const char* description;
  const char* serial_prefix;  // serial = prefix + unit number; "" = unknown
  uint16_t product_id;
  uint32_t di_dev_type;
  uint32_t di_flags;
  uint32_t kx_flags;
  uint32_t axis_mask;
  uint16_t buttons, analog_buttons, povs, encoders, vectors, motors, effect_slots, audio, leds, screens;
  const PropertyModel* properties;
  uint32_t property_count;
};

// Models: 0 wheel base (force feedback, display), 1 pedals, 2 button box,
// 3 handbrake (no properties), 4 an unnamed generic controller without serial.
inline constexpr uint32_t kModelWheel = 0, kModelPedals = 1, kModelButtonBox = 2, kModelHandbrake = 3,
                          kModelUnnamed = 4, kModelCount = 5;
const DeviceModel& Model(uint32_t model);

// The device record of a unit of `model`.
void FillDeviceInfo(const DeviceModel& model, uint32_t unit, kx_api_device_info* info);

// Input state of a unit at `t_ms` (milliseconds of the library's clock).
void FillInputState(const DeviceModel& model, uint32_t connection_count, uint64_t t_ms,
                    kx_api_input_state* state);
void ToDirectInput(const DeviceModel& model, const kx_api_input_state& state, kx_api_dijoystate2* out);
void ToXInput(const DeviceModel& model, const kx_api_input_state& state, kx_api_xinput_state* out);

// Writes a state of `format_size` bytes (464, 272 or 16); false for another size.
bool FillStateInFormat(const DeviceModel& model, uint32_t connection_count, uint64_t t_ms,
                       uint32_t format_size, void* out);

}  // namespace kxsim
