/*
 * Describes the simulated devices and computes their input. A constant table of five models, each
 * with an optional property table, supplies identity and capability counts. Model picks an entry
 * by number and FillDeviceInfo turns it into the SDK's device record. FillInputState derives a
 * state purely from the model, the connection count and a millisecond time, so equal arguments
 * give equal states. ToDirectInput and ToXInput reshape that native state into the other two
 * layouts, and FillStateInFormat chooses among the three by the size the caller asks for.
 */
#include "sdklib/sim_devices.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kxsim {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Axis numbers (index into the 32-axis table).
constexpr uint32_t kAxisX = 0, kAxisY = 1, kAxisLSX = 8, kAxisLSY = 9, kAxisLTG = 10, kAxisRSX = 11,
                   kAxisRSY = 12, kAxisRTG = 13, kAxisSWH = 14, kAxisGAS = 15, kAxisBRK = 16,
                   kAxisCLT = 17, kAxisHBK = 18;
constexpr uint32_t Bit(uint32_t n) { return 1u << n; }

// DirectInput device types: driving device (subtypes: dual pedals 2, three
// pedals 3) and supplemental device.
constexpr uint32_t kDiDriving = 0x16, kDiSupplemental = 0x1C;

using PT = PropertyType;
// These are the access bit sets written into each property's access field. A property with only
// the write bit, like the button box's calibration word, can be written but not read back as a
// value.
constexpr uint32_t RW = KX_API_ACCESS_READ | KX_API_ACCESS_WRITE, RO = KX_API_ACCESS_READ;

// Fields follow PropertyModel: id, name, access, type, has_range, integer range, real range,
// has_default, integer default, real default. Plugging a unit copies the integer default even
// where has_default is false, which is how the read-only firmware words get their numbers.
constexpr PropertyModel kWheelProperties[] = {
    {0x0101, "Rotation Range", RW, PT::kDecimal, true, 90, 1080, 0, 0, true, 900, 0},
    {0x0102, "Force Strength", RW, PT::kDecimal, true, 0, 100, 0, 0, true, 80, 0},
    {0x0103, "Firmware Version", RO, PT::kHex, false, 0, 0, 0, 0, false, 0x01020304, 0},
    {0x0104, "Damper Level", RW, PT::kReal, true, 0, 0, 0.0, 1.0, true, 0, 0.25},
    {0x0105, "Center Spring Offset", RW, PT::kDecimal, true, -100, 100, 0, 0, true, 0, 0},
    {0x0106, "Motor Mode", RW, PT::kHex, true, 0, 3, 0, 0, true, 1, 0},
    {0x0107, "Profile Name", RW, PT::kString, false, 0, 0, 0, 0, false, 0, 0},
};
constexpr PropertyModel kPedalProperties[] = {
    {0x0201, "Brake Force", RW, PT::kDecimal, true, 10, 100, 0, 0, true, 60, 0},
    {0x0202, "Throttle Curve", RW, PT::kReal, true, 0, 0, 0.5, 3.0, true, 0, 1.0},
    {0x0203, "Firmware Version", RO, PT::kHex, false, 0, 0, 0, 0, false, 0x00090102, 0},
};
constexpr PropertyModel kButtonBoxProperties[] = {
    {0x0301, "LED Brightness", RW, PT::kDecimal, true, 0, 255, 0, 0, true, 128, 0},
    {0x0302, "Encoder Mode", RW, PT::kHex, true, 0, 3, 0, 0, true, 0, 0},
    {0x0303, "Calibration Word", KX_API_ACCESS_WRITE, PT::kHex, false, 0, 0, 0, 0, false, 0, 0},
};
constexpr PropertyModel kUnnamedProperties[] = {
    {0x0501, "Deadzone", RW, PT::kReal, true, 0, 0, 0.0, 0.5, true, 0, 0.05},
};

// After the axis mask come, in order, buttons, analog buttons, POVs, encoders, 4D vectors, motors,
// effect slots, audio outputs, LEDs and screens. Only the wheel base has the force-feedback flag,
// effect slots and a screen. The driving subtype sits in the device type's second byte, and the
// last model's empty serial prefix leaves its serial blank.
constexpr DeviceModel kModels[kModelCount] = {
    {"Korvex GT Pro Wheel Base", "Direct drive wheel base with display, firmware 1.2.3.4", "KX0410-", 0x0410,
     kDiDriving | (2 << 8), 0, KX_API_KXFLAG_FORCE_FEEDBACK,
     Bit(kAxisSWH) | Bit(kAxisGAS) | Bit(kAxisBRK) | Bit(kAxisCLT), 26, 2, 1, 2, 1, 1, 16, 0, 16, 1,
     kWheelProperties, sizeof kWheelProperties / sizeof kWheelProperties[0]},
    {"Korvex Load Cell Pedals", "Three pedals, load cell brake", "KX0520-", 0x0520, kDiDriving | (3 << 8), 0, 0,
     Bit(kAxisGAS) | Bit(kAxisBRK) | Bit(kAxisCLT), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kPedalProperties,
     sizeof kPedalProperties / sizeof kPedalProperties[0]},
    {"Korvex Button Box", "64 buttons, 6 encoders, 2 hats", "KX0630-", 0x0630, kDiSupplemental, 0, 0,
     Bit(kAxisX) | Bit(kAxisY), 64, 0, 2, 6, 0, 0, 0, 0, 8, 0, kButtonBoxProperties,
     sizeof kButtonBoxProperties / sizeof kButtonBoxProperties[0]},
    {"Korvex Handbrake", "Sequential shifter and handbrake", "KX0740-", 0x0740, kDiSupplemental, 0, 0,
     Bit(kAxisHBK), 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {"", "", "", 0x0800, kDiSupplemental, 0, 0,
     Bit(kAxisLSX) | Bit(kAxisLSY) | Bit(kAxisLTG) | Bit(kAxisRSX) | Bit(kAxisRSY) | Bit(kAxisRTG), 16, 10, 1,
     0, 0, 2, 0, 0, 0, 0, kUnnamedProperties, sizeof kUnnamedProperties / sizeof kUnnamedProperties[0]},
};

void CopyText(kx_api_wchar* target, size_t units, const char* text) {
  size_t i = 0;
  // Truncates to units - 1 characters so the terminator always fits, which needs units of at least
  // 1. Each byte is widened to one wide unit unchanged.
  for (; text[i] != 0 && i + 1 < units; ++i) target[i] = static_cast<unsigned char>(text[i]);
  target[i] = 0;
}

uint16_t PopCount(uint32_t v) {
  uint16_t n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

// A present axis swings between 0 and 65535, each with its own period.
uint32_t AxisValue(uint32_t axis, uint64_t t_ms) {
  // The period is 2000 ms plus 700 ms per axis number, so axis 15 swings every 12.5 s. Time is
  // taken modulo 1,000,000 ms before the phase is formed, and the result is clamped into 0..65535;
  // at t = 0 the value is 32767.
  const double period_ms = 2000.0 + 700.0 * axis;
  const double phase = kTwoPi * static_cast<double>(t_ms % 1000000) / period_ms;
  const double v = 32767.5 + 32767.5 * std::sin(phase);
  return v <= 0 ? 0 : v >= 65535 ? 65535 : static_cast<uint32_t>(v);
}

// Bit 70 goes to word 1, bit 6; only bits below 128 fit.
void SetBit(uint64_t (&set)[2], uint32_t bit) { set[bit / 64] |= uint64_t{1} << (bit % 64); }

}  // namespace

// A model number out of range falls back to the wheel base rather than reading past the table.
const DeviceModel& Model(uint32_t model) { return kModels[model < kModelCount ? model : 0]; }

void FillDeviceInfo(const DeviceModel& m, uint32_t unit, kx_api_device_info* info) {
  // The record is zeroed first, so fields a model does not set read as 0, and a model without a
  // serial prefix reports an empty serial.
  std::memset(info, 0, sizeof *info);
  info->size = sizeof *info;
  CopyText(info->name, KX_API_TEXT_UNITS, m.name);
  CopyText(info->description, KX_API_TEXT_UNITS, m.description);
  if (m.serial_prefix[0] != 0) {
    char serial[64];
    // The serial is the prefix plus the unit number in six zero-padded digits: unit 7 of the wheel
    // base becomes KX0410-000007.
    std::snprintf(serial, sizeof serial, "%s%06u", m.serial_prefix, unit);
    CopyText(info->serial, KX_API_TEXT_UNITS, serial);
  }
  info->VID = kVendorId;
  info->PID = m.product_id;
  info->DIDevType = m.di_dev_type;
  info->DIFlags = m.di_flags;
  info->KXFlags = m.kx_flags;
  info->BM = m.axis_mask;
  // The axis count is derived from the mask rather than stored, so the wheel base reports 4.
  info->axes = PopCount(m.axis_mask);
  info->buttons = m.buttons;
  info->analog_buttons = m.analog_buttons;
  info->povs = m.povs;
  info->encoders = m.encoders;
  info->Vect4D = m.vectors;
  info->motors = m.motors;
  info->FSlots = m.effect_slots;
  info->audio_outputs = m.audio;
  info->leds = m.leds;
  info->screens = m.screens;
}

void FillInputState(const DeviceModel& m, uint32_t connection_count, uint64_t t_ms, kx_api_input_state* s) {
  std::memset(s, 0, sizeof *s);
  for (uint32_t axis = 0; axis < KX_API_AXIS_COUNT; ++axis) {
    if (m.axis_mask & Bit(axis)) s->axes[axis] = AxisValue(axis, t_ms);
  }
  // A running light over the buttons, one step every 250 ms; every eighth
  // button is marked in the second set while pressed, every sixteenth held
  // in the third.
  if (m.buttons != 0) {
    // The lit button advances every 250 ms and wraps at the button count: the wheel base's 26
    // buttons at 1000 ms light button 4. The models here have at most 64 buttons, so the index
    // stays inside the 128-bit sets.
    const uint32_t lit = static_cast<uint32_t>(t_ms / 250 % m.buttons);
    SetBit(s->buttons, lit);
    if (lit % 8 == 7) SetBit(s->buttons2, lit);
    // buttons3 gets bits 15, 31, 47 and so on, below both the button count and 128, whatever the
    // time.
    for (uint32_t b = 15; b < m.buttons && b < 128; b += 16) SetBit(s->buttons3, b);
  }
  for (uint32_t i = 0; i < m.analog_buttons && i < 32; ++i) {
    // Each analog button ramps one step per 10 ms and is offset 37 steps from the one before,
    // wrapping at 256.
    s->analog_buttons[i] = static_cast<uint8_t>((t_ms / 10 + 37 * i) % 256);
  }
  for (uint32_t i = 0; i < m.povs && i < 4; ++i) {
    // POVs turn 100 units per 10 ms through 0..35999, a full turn every 3.6 s, and each hat runs
    // 9000 units ahead of the one before.
    s->pov[i] = static_cast<uint32_t>((t_ms / 10 * 100 + 9000 * i) % 36000);
  }
  for (uint32_t i = 0; i < m.encoders && i < 32; ++i) {
    // Encoders count one step per 100 ms times their index plus one, truncated to 16 bits.
    s->encoders[i] = static_cast<uint16_t>(t_ms / 100 * (i + 1));
  }
  for (uint32_t v = 0; v < m.vectors && v < 8; ++v) {
    // Each vector goes round the unit circle every 4 s, offset by its index in radians, with the
    // fourth component fixed at 1.
    const double a = kTwoPi * static_cast<double>(t_ms % 4000) / 4000.0 + v;
    s->v4Axis[v][0] = static_cast<float>(std::cos(a));
    s->v4Axis[v][1] = static_cast<float>(std::sin(a));
    s->v4Axis[v][2] = 0.0f;
    s->v4Axis[v][3] = 1.0f;
  }
  s->timestamp = static_cast<uint32_t>(t_ms);
  // The packet number is the 4 ms sample number, so consecutive history samples get consecutive
  // numbers.
  s->packet_number = static_cast<uint32_t>(t_ms / kSamplePeriodMs);
  s->connection_count = connection_count;
  const uint32_t t = static_cast<uint32_t>(t_ms);
  // device_data holds the time's low 32 bits in host byte order, then the product id high byte
  // first (0x0410 gives 04 10), six bytes in all.
  std::memcpy(s->device_data, &t, sizeof t);
  s->device_data[4] = static_cast<uint8_t>(m.product_id >> 8);
  s->device_data[5] = static_cast<uint8_t>(m.product_id);
  s->device_data_length = 6;
}

void ToDirectInput(const DeviceModel& m, const kx_api_input_state& s, kx_api_dijoystate2* out) {
  std::memset(out, 0, sizeof *out);
  // Axes 0..7 are the eight main fields, 8..31 the 24 fields from lVX on.
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  for (uint32_t axis = 0; axis < KX_API_AXIS_COUNT; ++axis) {
    const int32_t v = static_cast<int32_t>(s.axes[axis]);
    // Raw offsets map the 32 axes without naming each field, so axis 10 lands 8 bytes past lVX.
    // This relies on the eight main axis fields, and the 24 from lVX on, each being consecutive
    // 4-byte fields.
    const size_t at = axis < 8 ? offsetof(kx_api_dijoystate2, lX) + 4 * axis
                               : offsetof(kx_api_dijoystate2, lVX) + 4 * (axis - 8);
    std::memcpy(bytes + at, &v, sizeof v);
  }
  // Hats the model lacks report 0xFFFFFFFF, DirectInput's centred value. Pressed buttons get 0x80,
  // taken only from the buttons set and not from buttons2 or buttons3.
  for (uint32_t i = 0; i < 4; ++i) out->rgdwPOV[i] = i < m.povs ? s.pov[i] : 0xFFFFFFFFu;
  for (uint32_t b = 0; b < 128; ++b) {
    if (s.buttons[b / 64] >> (b % 64) & 1) out->rgbButtons[b] = 0x80;
  }
}

void ToXInput(const DeviceModel& m, const kx_api_input_state& s, kx_api_xinput_state* out) {
  std::memset(out, 0, sizeof *out);
  out->dwPacketNumber = s.packet_number;
  out->wButtons = static_cast<uint16_t>(s.buttons[0]);
  // stick maps 0..65535 onto -32768..32767 and trigger keeps the high byte. An axis the model
  // lacks is 0 in the state, so its stick reads -32768; wButtons is the low 16 bits of the first
  // button word.
  auto stick = [&](uint32_t axis) { return static_cast<int16_t>(static_cast<int32_t>(s.axes[axis]) - 32768); };
  auto trigger = [&](uint32_t axis) { return static_cast<uint8_t>(s.axes[axis] >> 8); };
  // A wheel steers with the left stick and presses the triggers with its pedals.
  const auto has = [&](uint32_t axis) { return (m.axis_mask & Bit(axis)) != 0; };
  // The gamepad axis is used only when the model lacks the wheel axis.
  out->sThumbLX = stick(has(kAxisSWH) ? kAxisSWH : kAxisLSX);
  out->sThumbLY = stick(kAxisLSY);
  out->sThumbRX = stick(kAxisRSX);
  out->sThumbRY = stick(kAxisRSY);
  out->bLeftTrigger = trigger(has(kAxisBRK) ? kAxisBRK : kAxisLTG);
  out->bRightTrigger = trigger(has(kAxisGAS) ? kAxisGAS : kAxisRTG);
}

bool FillStateInFormat(const DeviceModel& m, uint32_t connection_count, uint64_t t_ms, uint32_t format_size,
                       void* out) {
  kx_api_input_state state;
  FillInputState(m, connection_count, t_ms, &state);
  // out must hold format_size bytes; any other size writes nothing and returns false.
  switch (format_size) {
    case KX_API_INPUT_STATE_SIZE: std::memcpy(out, &state, sizeof state); return true;
    case KX_API_DIJOYSTATE2_SIZE: ToDirectInput(m, state, static_cast<kx_api_dijoystate2*>(out)); return true;
    case KX_API_XINPUT_STATE_SIZE: ToXInput(m, state, static_cast<kx_api_xinput_state*>(out)); return true;
    default: return false;
  }
}

}  // namespace kxsim
