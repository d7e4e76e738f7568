/*
 * kx_api: the C client interface of the wheel family's SDK, exported by
 * kx_sdk_api_lib_testapp_x64.exe.
 *
 * A client loads the program as a module (LoadLibraryW on the .exe) and looks
 * the functions up by name (GetProcAddress), or links against it. Every call
 * is forwarded to the SDK implementation library kx_api_lib_x64.dll.
 *
 * Conventions:
 * - Every function returns a signed 32-bit status: 0 success, negative error
 *   (texts below), positive a state; codes not listed here come from the SDK
 *   library unchanged.
 * - Records are packed and little-endian. A record passed by the client
 *   begins with its own size in bytes; the client sets it before the call.
 * - Records stay the client's; nothing is kept after a call returns.
 * - Call kx_api_init once, then the other functions from any thread, then
 *   kx_api_exit once. Before kx_api_init and after kx_api_exit every other
 *   function returns KX_API_NOT_INITIALIZED.
 * - String and bit-array property values (kinds KX_API_VALUE_STRING and
 *   KX_API_VALUE_BITS) can be written with kx_api_set_properties, which hands
 *   the client's buffer to the library; kx_api_get_properties does not carry
 *   them: it keeps the client's buffer address and capacity as they were.
 */
#ifndef KX_API_H
#define KX_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
typedef wchar_t kx_api_wchar; /* UTF-16 code unit */
#else
typedef uint16_t kx_api_wchar; /* UTF-16 code unit (wchar_t is 32 bits here) */
#endif

#if defined(KX_API_EXPORTS)
#define KX_API_FUNCTION __declspec(dllexport)
#else
#define KX_API_FUNCTION
#endif

#if defined(__cplusplus)
#define KX_API_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KX_API_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define KX_API_CHECK_FIELD(type, field, offset) \
  KX_API_STATIC_ASSERT(__builtin_offsetof(type, field) == (offset), #type "." #field " offset")
#define KX_API_CHECK_SIZE(type, size) KX_API_STATIC_ASSERT(sizeof(type) == (size), #type " size")

/* ---- Status codes (texts: kx::StatusText in bridge/status_text.h) ---- */
enum {
  KX_API_OK = 0,                          /* "OK" */
  KX_API_WAITING_TO_INIT = 1,             /* "WAITING TO INIT" */
  KX_API_WAITING_SDK_CONNECTION = 2,      /* "WAITING SDK CONNECTION" */
  KX_API_FAIL = -1,                       /* "FAIL" */
  KX_API_INVALID_ARG = -2,                /* "INVALID ARG" */
  KX_API_OUT_OF_MEMORY = -3,              /* "OUT OF MEMORY" */
  KX_API_ALREADY_INITIALIZED = -4,        /* "ALREADY INITIALIZED" */
  KX_API_NOT_INITIALIZED = -5,            /* "NOT INITIALIZED" */
  KX_API_INIT_IN_PROGRESS = -6,           /* "INIT. IN PROGRESS" */
  KX_API_EXIT_IN_PROGRESS = -7,           /* "EXIT IN PROGRESS" */
  KX_API_DRIVER_UPDATE_IN_PROGRESS = -8,  /* "DRIVER UPDATE IN PROGRESS" */
  KX_API_DLL_NOT_FOUND = -9,              /* "DRIVER NOT INSTALLED / .DLL NOT FOUND" */
  KX_API_INVALID_HANDLE = -10,            /* "INVALID HANDLE" */
  KX_API_VALUE_OUT_OF_RANGE = -11,        /* "VALUE OUT OF RANGE" */
  KX_API_MUTEX_TIMEOUT = -12,             /* "MUTEX TIMEOUT" */
  KX_API_NOT_IMPLEMENTED = -13,           /* "NOT IMPLEMENTED" */
  KX_API_WRONG_BITNESS = -14,             /* "API DLL WRONG BITNESS" */
  KX_API_ERROR_TALK_COM = -15,            /* "ERROR TALK COM" */
  KX_API_ERROR_TALK_PTR = -16             /* "ERROR TALK PTR" */
};

/* kx_api_init flags: only bits inside this mask are accepted. */
#define KX_API_INIT_FLAGS_MASK 0xF00u

/* kx_api_update: flag passed while the client's force output is paused;
 * change flags returned. */
#define KX_API_UPDATE_PAUSE 1u
#define KX_API_CHANGE_DEVICE_ARRIVED 1u
#define KX_API_CHANGE_DEVICE_LEFT 2u

#pragma pack(push, 1)

/* ---- Device information (1608 bytes) ---- */
#define KX_API_TEXT_UNITS 260
#define KX_API_KXFLAG_FORCE_FEEDBACK 1u

typedef struct kx_api_device_info {
  uint32_t size;                              /* 1608 */
  kx_api_wchar name[KX_API_TEXT_UNITS];       /* zero-terminated */
  uint16_t VID;                               /* USB vendor id */
  uint16_t PID;                               /* USB product id */
  kx_api_wchar description[KX_API_TEXT_UNITS]; /* second line under the name */
  kx_api_wchar serial[KX_API_TEXT_UNITS];     /* empty when unknown */
  uint32_t DIDevType;                         /* DirectInput device type */
  uint32_t DIFlags;
  uint32_t KXFlags;                           /* bit 0: force feedback */
  uint32_t BM;                                /* bit n: axis n present */
  uint16_t axes;
  uint16_t buttons;
  uint16_t analog_buttons;
  uint16_t povs;
  uint16_t encoders;
  uint16_t Vect4D;                            /* four-component vectors (4DVect) */
  uint16_t motors;
  uint16_t FSlots;                            /* force-effect slots */
  uint16_t audio_outputs;
  uint16_t leds;
  uint16_t screens;
  uint16_t reserved;
} kx_api_device_info;

/* ---- Input states ---- */
/* The size passed to kx_api_get_input_state / kx_api_read_input_states picks
 * the format: the SDK's own state, DirectInput's DIJOYSTATE2, or XInput's
 * XINPUT_STATE (the last two with their published layouts). */
#define KX_API_INPUT_STATE_SIZE 464u
#define KX_API_DIJOYSTATE2_SIZE 272u
#define KX_API_XINPUT_STATE_SIZE 16u
#define KX_API_AXIS_COUNT 32

typedef struct kx_api_input_state {
  uint64_t buttons[2];          /* bit n: button n pressed */
  uint64_t buttons2[2];
  uint64_t buttons3[2];
  uint8_t analog_buttons[32];
  uint32_t pov[4];              /* hundredths of a degree, 0..35999 */
  uint16_t encoders[32];
  uint32_t axes[KX_API_AXIS_COUNT]; /* 0..65535, index = axis number */
  float v4Axis[8][4];
  uint32_t timestamp;
  uint32_t packet_number;
  uint32_t connection_count;
  uint8_t device_data[32];
  uint32_t device_data_length;
} kx_api_input_state;

typedef struct kx_api_dijoystate2 {
  int32_t lX, lY, lZ, lRx, lRy, lRz;
  int32_t rglSlider[2];
  uint32_t rgdwPOV[4];
  uint8_t rgbButtons[128];
  int32_t lVX, lVY, lVZ, lVRx, lVRy, lVRz;
  int32_t rglVSlider[2];
  int32_t lAX, lAY, lAZ, lARx, lARy, lARz;
  int32_t rglASlider[2];
  int32_t lFX, lFY, lFZ, lFRx, lFRy, lFRz;
  int32_t rglFSlider[2];
} kx_api_dijoystate2;

typedef struct kx_api_xinput_state {
  uint32_t dwPacketNumber;
  uint16_t wButtons;
  uint8_t bLeftTrigger;
  uint8_t bRightTrigger;
  int16_t sThumbLX, sThumbLY, sThumbRX, sThumbRY;
} kx_api_xinput_state;

/* ---- Properties ---- */
#define KX_API_VALUE_I32 1u
#define KX_API_VALUE_U32 2u
#define KX_API_VALUE_F64 4u
#define KX_API_VALUE_STRING 32u
#define KX_API_VALUE_BITS 128u

#define KX_API_PROPERTY_COUNT 0u          /* i32 slot: number of properties */
#define KX_API_PROPERTY_BY_INDEX 0x1000u  /* + i: i32 slot = id of property i */
#define KX_API_PROPERTY_DISPLAY 0x2001000u /* display parameter by number */
#define KX_API_PROPERTY_LEDS 0x2002000u    /* hardware LEDs */

#define KX_API_ACCESS_READ 1u
#define KX_API_ACCESS_WRITE 2u

typedef struct kx_api_property_value {
  uint32_t size;            /* 56 */
  uint32_t kind;            /* KX_API_VALUE_* bits */
  uint32_t parameter;       /* parameter number (display property), else 0 */
  int32_t i32;
  uint32_t u32;
  double f64;
  uint8_t reserved[16];     /* zero */
  uint64_t buffer;          /* address of the client's string / bit buffer */
  uint32_t buffer_capacity; /* its size in bytes */
} kx_api_property_value;

#define KX_API_PROPERTY_NAME_UNITS 80

typedef struct kx_api_property_info {
  uint32_t size;                                /* 268 */
  kx_api_wchar name[KX_API_PROPERTY_NAME_UNITS]; /* zero-terminated */
  uint32_t access;                              /* KX_API_ACCESS_* bits */
  kx_api_property_value value;                  /* kind 1 decimal, 2 hex, 4 real */
  uint8_t range_present;
  uint8_t gap0[3];                              /* zero */
  int32_t range_min;
  int32_t range_max;
  double real_min;
  double real_max;
  uint8_t default_present;
  uint8_t gap1[3];                              /* zero */
  int32_t default_i32;
  double default_f64;
} kx_api_property_info;

/* ---- Force effects ---- */
#define KX_API_EFFECT_CONSTANT_SIZE 44u
#define KX_API_EFFECT_PERIODIC_SIZE 60u
#define KX_API_EFFECT_CONDITION_SIZE 76u

enum { KX_API_WAVE_SQUARE, KX_API_WAVE_TRIANGLE, KX_API_WAVE_SINE, KX_API_WAVE_SAWUP, KX_API_WAVE_SAWDOWN };

typedef struct kx_api_effect_header {
  uint32_t size;               /* 44 constant, 60 periodic, 76 condition */
  float duration;              /* seconds; -1 infinite */
  float direction;             /* radians */
  float start_delay;           /* seconds */
  uint32_t trigger_button;     /* 1-based; 0 none */
  float trigger_repeat_interval; /* seconds */
} kx_api_effect_header;

typedef struct kx_api_effect_envelope {
  float attack_time;
  float attack_level;
  float fade_time;
  float fade_level;
} kx_api_effect_envelope;

typedef struct kx_api_effect_constant {
  kx_api_effect_header header;
  kx_api_effect_envelope envelope;
  float magnitude;
} kx_api_effect_constant;

typedef struct kx_api_effect_periodic {
  kx_api_effect_header header;
  kx_api_effect_envelope envelope;
  uint32_t waveform;           /* KX_API_WAVE_* */
  float magnitude;
  float offset;
  float phase;                 /* radians */
  float period;                /* seconds */
} kx_api_effect_periodic;

typedef struct kx_api_effect_condition_axis {
  float coefficient2;
  float coefficient1;
  float offset;
  float dead_band;
  float saturation2;
  float saturation1;
} kx_api_effect_condition_axis;

typedef struct kx_api_effect_condition {
  kx_api_effect_header header;
  uint32_t condition_kind;     /* 0 spring, 1 damper */
  kx_api_effect_condition_axis x;
  kx_api_effect_condition_axis y;
} kx_api_effect_condition;

#define KX_API_EFFECT_STOP 1u
#define KX_API_EFFECT_START 2u
#define KX_API_EFFECT_LOOP 4u

typedef struct kx_api_effect_state {
  uint32_t size;               /* 12 */
  uint32_t command;            /* KX_API_EFFECT_* bits */
  uint32_t loop_count;
} kx_api_effect_state;

#pragma pack(pop)

KX_API_CHECK_SIZE(kx_api_device_info, 1608);
KX_API_CHECK_FIELD(kx_api_device_info, name, 4);
KX_API_CHECK_FIELD(kx_api_device_info, VID, 524);
KX_API_CHECK_FIELD(kx_api_device_info, PID, 526);
KX_API_CHECK_FIELD(kx_api_device_info, description, 528);
KX_API_CHECK_FIELD(kx_api_device_info, serial, 1048);
KX_API_CHECK_FIELD(kx_api_device_info, DIDevType, 1568);
KX_API_CHECK_FIELD(kx_api_device_info, DIFlags, 1572);
KX_API_CHECK_FIELD(kx_api_device_info, KXFlags, 1576);
KX_API_CHECK_FIELD(kx_api_device_info, BM, 1580);
KX_API_CHECK_FIELD(kx_api_device_info, axes, 1584);
KX_API_CHECK_FIELD(kx_api_device_info, buttons, 1586);
KX_API_CHECK_FIELD(kx_api_device_info, analog_buttons, 1588);
KX_API_CHECK_FIELD(kx_api_device_info, povs, 1590);
KX_API_CHECK_FIELD(kx_api_device_info, encoders, 1592);
KX_API_CHECK_FIELD(kx_api_device_info, Vect4D, 1594);
KX_API_CHECK_FIELD(kx_api_device_info, motors, 1596);
KX_API_CHECK_FIELD(kx_api_device_info, FSlots, 1598);
KX_API_CHECK_FIELD(kx_api_device_info, audio_outputs, 1600);
KX_API_CHECK_FIELD(kx_api_device_info, leds, 1602);
KX_API_CHECK_FIELD(kx_api_device_info, screens, 1604);
KX_API_CHECK_FIELD(kx_api_device_info, reserved, 1606);

KX_API_CHECK_SIZE(kx_api_input_state, 464);
KX_API_CHECK_FIELD(kx_api_input_state, buttons2, 16);
KX_API_CHECK_FIELD(kx_api_input_state, buttons3, 32);
KX_API_CHECK_FIELD(kx_api_input_state, analog_buttons, 48);
KX_API_CHECK_FIELD(kx_api_input_state, pov, 80);
KX_API_CHECK_FIELD(kx_api_input_state, encoders, 96);
KX_API_CHECK_FIELD(kx_api_input_state, axes, 160);
KX_API_CHECK_FIELD(kx_api_input_state, v4Axis, 288);
KX_API_CHECK_FIELD(kx_api_input_state, timestamp, 416);
KX_API_CHECK_FIELD(kx_api_input_state, packet_number, 420);
KX_API_CHECK_FIELD(kx_api_input_state, connection_count, 424);
KX_API_CHECK_FIELD(kx_api_input_state, device_data, 428);
KX_API_CHECK_FIELD(kx_api_input_state, device_data_length, 460);

KX_API_CHECK_SIZE(kx_api_dijoystate2, 272);
KX_API_CHECK_FIELD(kx_api_dijoystate2, rglSlider, 24);
KX_API_CHECK_FIELD(kx_api_dijoystate2, rgdwPOV, 32);
KX_API_CHECK_FIELD(kx_api_dijoystate2, rgbButtons, 48);
KX_API_CHECK_FIELD(kx_api_dijoystate2, lVX, 176);
KX_API_CHECK_FIELD(kx_api_dijoystate2, lAX, 208);
KX_API_CHECK_FIELD(kx_api_dijoystate2, lFX, 240);
KX_API_CHECK_SIZE(kx_api_xinput_state, 16);
KX_API_CHECK_FIELD(kx_api_xinput_state, wButtons, 4);
KX_API_CHECK_FIELD(kx_api_xinput_state, sThumbLX, 8);

KX_API_CHECK_SIZE(kx_api_property_value, 56);
KX_API_CHECK_FIELD(kx_api_property_value, kind, 4);
KX_API_CHECK_FIELD(kx_api_property_value, parameter, 8);
KX_API_CHECK_FIELD(kx_api_property_value, i32, 12);
KX_API_CHECK_FIELD(kx_api_property_value, u32, 16);
KX_API_CHECK_FIELD(kx_api_property_value, f64, 20);
KX_API_CHECK_FIELD(kx_api_property_value, reserved, 28);
KX_API_CHECK_FIELD(kx_api_property_value, buffer, 44);
KX_API_CHECK_FIELD(kx_api_property_value, buffer_capacity, 52);

KX_API_CHECK_SIZE(kx_api_property_info, 268);
KX_API_CHECK_FIELD(kx_api_property_info, name, 4);
KX_API_CHECK_FIELD(kx_api_property_info, access, 164);
KX_API_CHECK_FIELD(kx_api_property_info, value, 168);
KX_API_CHECK_FIELD(kx_api_property_info, range_present, 224);
KX_API_CHECK_FIELD(kx_api_property_info, range_min, 228);
KX_API_CHECK_FIELD(kx_api_property_info, range_max, 232);
KX_API_CHECK_FIELD(kx_api_property_info, real_min, 236);
KX_API_CHECK_FIELD(kx_api_property_info, real_max, 244);
KX_API_CHECK_FIELD(kx_api_property_info, default_present, 252);
KX_API_CHECK_FIELD(kx_api_property_info, default_i32, 256);
KX_API_CHECK_FIELD(kx_api_property_info, default_f64, 260);

KX_API_CHECK_SIZE(kx_api_effect_header, 24);
KX_API_CHECK_SIZE(kx_api_effect_constant, 44);
KX_API_CHECK_FIELD(kx_api_effect_constant, envelope, 24);
KX_API_CHECK_FIELD(kx_api_effect_constant, magnitude, 40);
KX_API_CHECK_SIZE(kx_api_effect_periodic, 60);
KX_API_CHECK_FIELD(kx_api_effect_periodic, waveform, 40);
KX_API_CHECK_FIELD(kx_api_effect_periodic, magnitude, 44);
KX_API_CHECK_FIELD(kx_api_effect_periodic, offset, 48);
KX_API_CHECK_FIELD(kx_api_effect_periodic, phase, 52);
KX_API_CHECK_FIELD(kx_api_effect_periodic, period, 56);
KX_API_CHECK_SIZE(kx_api_effect_condition, 76);
KX_API_CHECK_FIELD(kx_api_effect_condition, condition_kind, 24);
KX_API_CHECK_FIELD(kx_api_effect_condition, x, 28);
KX_API_CHECK_FIELD(kx_api_effect_condition, y, 52);
KX_API_CHECK_SIZE(kx_api_effect_state, 12);

/* ---- Functions ---- */
KX_API_FUNCTION int32_t kx_api_init(uint32_t flags, void* reserved);
KX_API_FUNCTION int32_t kx_api_exit(void);
KX_API_FUNCTION int32_t kx_api_update(uint32_t flags, uint32_t* changes);
KX_API_FUNCTION int32_t kx_api_get_device_count(int32_t* count);
KX_API_FUNCTION int32_t kx_api_get_device_info(int32_t index, kx_api_device_info* info);
KX_API_FUNCTION int32_t kx_api_open_device(int32_t index, uint32_t* handle);
KX_API_FUNCTION int32_t kx_api_close_device(uint32_t handle);
KX_API_FUNCTION int32_t kx_api_get_device_status(uint32_t handle);
/* record: a kx_api_property_value (size 56) or kx_api_property_info (268). */
KX_API_FUNCTION int32_t kx_api_get_properties(uint32_t handle, uint32_t property_id, void* record);
KX_API_FUNCTION int32_t kx_api_set_properties(uint32_t handle, uint32_t property_id, void* record);
KX_API_FUNCTION int32_t kx_api_get_input_state(uint32_t handle, void* state, uint32_t state_size);
/* *count: in, capacity of states in items; out, items copied. */
KX_API_FUNCTION int32_t kx_api_read_input_states(uint32_t handle, void* states, uint32_t item_size,
                                                 uint32_t* count);
/* config: kx_api_effect_constant, _periodic or _condition. */
KX_API_FUNCTION int32_t kx_api_force_config_effect(uint32_t handle, uint32_t slot, const void* config);
KX_API_FUNCTION int32_t kx_api_force_set_effect_state(uint32_t handle, uint32_t slot,
                                                      const kx_api_effect_state* state);

/* Function types, for clients that look the functions up by name. */
typedef int32_t (*kx_api_init_fn)(uint32_t, void*);
typedef int32_t (*kx_api_exit_fn)(void);
typedef int32_t (*kx_api_update_fn)(uint32_t, uint32_t*);
typedef int32_t (*kx_api_get_device_count_fn)(int32_t*);
typedef int32_t (*kx_api_get_device_info_fn)(int32_t, kx_api_device_info*);
typedef int32_t (*kx_api_open_device_fn)(int32_t, uint32_t*);
typedef int32_t (*kx_api_close_device_fn)(uint32_t);
typedef int32_t (*kx_api_get_device_status_fn)(uint32_t);
typedef int32_t (*kx_api_get_properties_fn)(uint32_t, uint32_t, void*);
typedef int32_t (*kx_api_set_properties_fn)(uint32_t, uint32_t, void*);
typedef int32_t (*kx_api_get_input_state_fn)(uint32_t, void*, uint32_t);
typedef int32_t (*kx_api_read_input_states_fn)(uint32_t, void*, uint32_t, uint32_t*);
typedef int32_t (*kx_api_force_config_effect_fn)(uint32_t, uint32_t, const void*);
typedef int32_t (*kx_api_force_set_effect_state_fn)(uint32_t, uint32_t, const kx_api_effect_state*);

#ifdef __cplusplus
}
#endif

#endif /* KX_API_H */
