// The topboard link: the display module's UART, bridged by the wheel over its
// bulk pipes (display product only).
//
// Bridge requests are vendor requests to the device (500 ms each): 0x48
// switches the bridge on (0xDBDB) or off (0), 0x49 holds (0xDBDB) or releases
// (0) the module while the bridge's rate is set, 0x4A sets that rate
// (value = bits 0..15, index = bits 16..31), 0x4B reads it back (4 bytes),
// 0x4C reports the room in the bridge's UART buffer (4 bytes) and 0x4D
// whether a module is fitted (2 bytes, 0 = none).
//
// UART bytes travel in bulk packets whose first byte is UartPacketCode
// (0x40), both ways. The chip's ROM loader takes framed commands:
//   0x40 0x71 command length(24-bit LE) payload CRC-16/XMODEM(command..payload, LE)
// and answers 0x01 (acknowledge), then for some commands a response frame
// 0x71 command length payload CRC, or 0x03 once flash work is done.
//
// Buffers called tx, rx and expected are bulk buffers of BulkBufferSize bytes
// the caller owns; every routine clears them before use. All routines run at
// passive level on the sequential queue or during hardware preparation.
#pragma once

#include "core/device_context.h"

inline constexpr UCHAR BTDISPLAY_BRIDGE_POWER = 0x48;
inline constexpr UCHAR BTDISPLAY_BRIDGE_HOLD = 0x49;
inline constexpr UCHAR BTDISPLAY_BRIDGE_SET_BAUD = 0x4A;
inline constexpr UCHAR BTDISPLAY_BRIDGE_GET_BAUD = 0x4B;
inline constexpr UCHAR BTDISPLAY_BRIDGE_FREE_ROOM = 0x4C;
inline constexpr UCHAR BTDISPLAY_BRIDGE_PRESENCE = 0x4D;
inline constexpr USHORT BTDISPLAY_BRIDGE_ASSERT = 0xDBDB;
inline constexpr ULONG BTDISPLAY_BRIDGE_TIMEOUT_MS = 500;

inline constexpr UCHAR BTDISPLAY_FRAME_START = 0x71;
inline constexpr UCHAR BTDISPLAY_CHIP_ACK = 0x01;
inline constexpr UCHAR BTDISPLAY_CHIP_DONE = 0x03;
inline constexpr UCHAR BTDISPLAY_CHIP_HANDSHAKE = 0x33;
inline constexpr UCHAR BTDISPLAY_CHIP_SET_DIVISOR = 0x34;
inline constexpr UCHAR BTDISPLAY_CHIP_INFO_FIRST = 0x36;  // 0x36, 0x37, 0x38: 4-byte values
inline constexpr UCHAR BTDISPLAY_CHIP_INFO_LAST = 0x38;
inline constexpr UCHAR BTDISPLAY_CHIP_PROGRAM_MODE = 0x39;
inline constexpr UCHAR BTDISPLAY_CHIP_SET_ADDRESS = 0x3B;
inline constexpr UCHAR BTDISPLAY_CHIP_ERASE = 0x42;
inline constexpr UCHAR BTDISPLAY_CHIP_WRITE_BLOCK = 0x45;
inline constexpr UCHAR BTDISPLAY_CHIP_READ = 0x46;

inline constexpr ULONG BTDISPLAY_FRAME_OVERHEAD = 8;      // envelope, start, command, length, CRC
inline constexpr ULONG BTDISPLAY_MAX_PAYLOAD = 0xFFFFFF;  // 24-bit length
inline constexpr ULONG BTDISPLAY_PACKET_DATA = 32;        // UART bytes per paced packet
inline constexpr ULONG BTDISPLAY_COMMAND_TIMEOUT_MS = 100;

// Brings the link up (ROM-loader handshake at `initialBaud`, then the switch
// to `targetBaud`), or does nothing when it is up. Holds BulkModeMutex.
NTSTATUS BTDisplayQNConnectToTopboard(WDFDEVICE device, ULONG initialBaud, ULONG targetBaud, ULONG uartFreqMHz,
                                      UCHAR* tx, ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected,
                                      ULONG expectedSize);
// Takes the link down (bridge off), or does nothing when it is down.
NTSTATUS BTDisplayQNDisconnectFromTopboard(WDFDEVICE device);
// Switches the chip (command 0x34 with the divisor of `uartFreqMHz`), then the
// bridge, to `baud`: 19200, 57600 or 115200.
NTSTATUS BTDisplayQNSetUARTBaudRate(WDFDEVICE device, ULONG timeoutMs, ULONG baud, ULONG uartFreqMHz, UCHAR* tx,
                                    ULONG txSize, UCHAR* rx, ULONG rxSize, UCHAR* expected, ULONG expectedSize);
// The room in the bridge's UART buffer (bridge request 0x4C).
NTSTATUS BTDisplayQNGetNumBytesInUARTBuffer(WDFDEVICE device, ULONG* count);
// Sends `data` (beginning with the envelope byte) in packets of at most 33
// bytes, each only when the bridge reports room for all of it.
NTSTATUS BTDisplayQNSendDataRespectingBaudRate(WDFDEVICE device, ULONG timeoutMs, const UCHAR* data, ULONG length,
                                               ULONG* bytesWritten);
// Sends a frame and collects the chip's answer from the targeted capture:
// success when exactly `expectedLength` UART bytes came and their first
// min(expectedCount, maskSize) bytes match `expected` under `mask`.
NTSTATUS BTDisplayQNSendCommandAndAwaitResponseOverBulk(WDFDEVICE device, ULONG timeoutMs, const UCHAR* frame,
                                                        ULONG frameLength, UCHAR* rx, ULONG rxSize,
                                                        ULONG expectedLength, ULONG* receivedLength,
                                                        const UCHAR* expected, ULONG expectedCount, const UCHAR* mask,
                                                        ULONG maskSize);
// Builds the frame of `command` and the answer it should get (acknowledge,
// then 0x71 when `expectEcho`, the command when `expectCommand`, 0x03 when
// `expectDone`; a response frame of `responseLength` payload bytes when
// non-zero with echo and command) and runs the exchange. The answer is left
// in rx (response payload from offset 6).
NTSTATUS BTDisplayQNSendCommandAndReadResponse(WDFDEVICE device, ULONG timeoutMs, UCHAR command, const UCHAR* payload,
                                               ULONG payloadLength, BOOLEAN expectEcho, BOOLEAN expectCommand,
                                               ULONG responseLength, BOOLEAN expectDone, UCHAR* tx, ULONG txSize,
                                               UCHAR* rx, ULONG rxSize, ULONG* receivedLength, UCHAR* expected,
                                               ULONG expectedSize);
// `params`: UartFreqMHz, InitialBaud, TargetBaud. All three non-zero: returns
// 0 and changes nothing; otherwise fills all three from AuxState and returns 1.
ULONG BTDisplayQNApplyDetectedUARTParams(WDFDEVICE device, ULONG* params);

// Bridge requests: one with no data, and one that reads `length` bytes.
NTSTATUS BTDisplayQNBridgeRequest(WDFDEVICE device, UCHAR request, USHORT value, USHORT index);
NTSTATUS BTDisplayQNBridgeRead(WDFDEVICE device, UCHAR request, void* buffer, ULONG length);
