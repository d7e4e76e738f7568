// Finding the display module: whether one is fitted, which UART clock its
// chip runs on and at which rate its ROM loader answers, and which firmware
// and Bluetooth address its NVDS holds; and the stress test of the switch
// between the wheel's bulk mode and its UART bridge.
#pragma once

#include "core/device_context.h"

inline constexpr ULONG BTDISPLAY_STRESS_FAILED_TO_START = 0xFFFFFFFF;
inline constexpr USHORT BTDISPLAY_STRESS_RESTORE_AT_END = 0x0001;  // flags bit 0

// Detection, for the display product: run once per start by hardware
// preparation (which only traces its status), and again by the display
// operations while AuxState->Detected is clear. Writes Detected, the link
// parameters (UartFreqMHz, InitialBaud, TargetBaud: the detected values, or 0
// when nothing answered), DisplayFirmwareVersion and DisplayBdAddress, and
// runs the serial-mode workaround when the setting asks for it. Always
// leaves the link down. STATUS_DEVICE_NOT_CONNECTED when no module is fitted.
NTSTATUS BTDisplayQNDetectDeviceUARTFreqAndGetFWVersion(WDFDEVICE device);

// `iterations` rounds of: bulk mode 0, connect, read the whole NVDS,
// disconnect, bulk mode 1 and its confirmation. `result` is 0 when every
// round passed, the number of the first round that failed, or
// BTDISPLAY_STRESS_FAILED_TO_START for 0 rounds, more than
// SerialModeWorkaroundTestLimit, or a device without the mode switch. With
// BTDISPLAY_STRESS_RESTORE_AT_END in `flags` the link is taken down and bulk
// mode 0 set at the end. The status is that of the last NVDS read (or of the
// presence request when no read ran).
NTSTATUS BTDisplayQNStressSerialCon(WDFDEVICE device, USHORT iterations, USHORT flags, ULONG* result);
