// Event-log entries for administrators: one message of the driver's message
// table and at most one insertion string per entry.
#pragma once

#include "platform/kernel.h"

inline constexpr NTSTATUS MSG_START_DEVICE_SUCCEEDED = 0x40070001;
inline constexpr NTSTATUS MSG_ADD_DEVICE_PRODUCT_CODE = 0x40070003;
inline constexpr NTSTATUS MSG_ADD_DEVICE_SUCCEEDED = 0x40070004;
inline constexpr NTSTATUS MSG_BULK_UPDATE_SUCCEEDED = 0x40080008;
inline constexpr NTSTATUS MSG_EEPROM_REWRITE_SUCCEEDED = 0x4008000A;
inline constexpr NTSTATUS MSG_DEVICE_NOTE = 0x4008000E;
inline constexpr NTSTATUS MSG_START_DEVICE_FAILED = static_cast<NTSTATUS>(0xC0070002);
inline constexpr NTSTATUS MSG_ADD_DEVICE_FAILED = static_cast<NTSTATUS>(0xC0070005);
inline constexpr NTSTATUS MSG_ADD_DEVICE_FAILED_DRIVER = static_cast<NTSTATUS>(0xC0070006);
inline constexpr NTSTATUS MSG_PRODUCT_ID_MISMATCH = static_cast<NTSTATUS>(0xC0070007);
inline constexpr NTSTATUS MSG_UPDATE_FAILED = static_cast<NTSTATUS>(0xC0080009);
inline constexpr NTSTATUS MSG_EEPROM_REWRITE_FAILED = static_cast<NTSTATUS>(0xC008000B);
inline constexpr NTSTATUS MSG_CAPS_BAD_STATE = static_cast<NTSTATUS>(0xC008000C);
inline constexpr NTSTATUS MSG_READER_FAILURE = static_cast<NTSTATUS>(0xC008000D);

// Insertion strings are built in a buffer of this many characters.
inline constexpr SIZE_T QB70_LOG_TEXT_CHARS = 255;
// Fixed part of an entry: the packet, its dump-data word and spare bytes.
inline constexpr ULONG QB70_LOG_FIXED_SIZE = 52;
inline constexpr ULONG QB70_LOG_STRING_OFFSET = 48;
inline constexpr ULONG QB70_LOG_DUMP_WORD = 0xDBDBDBDB;
// A text longer than fits the platform's entry limit keeps this many characters.
inline constexpr SIZE_T QB70_LOG_CUT_CHARS = 93;

struct QB70_MESSAGE {
  ULONG Id;
  PCWSTR Text;
};
// The driver's message table, ending with an entry whose text is null.
extern const QB70_MESSAGE QB70_MESSAGE_TABLE[];

// Writes one entry for a driver or device object; `text` may be null.
// Logging never changes the course of the caller.
void qb70utils_LogEvent(PVOID ioObject, NTSTATUS messageId, PCWSTR text);
// The same on the driver object, always with MSG_ADD_DEVICE_FAILED_DRIVER.
void qb70utils_LogEventDriver(PDRIVER_OBJECT driverObject, PCWSTR text);
// Logs `messageId` with the insertion string "Code:%lu status:%lx"; nothing is
// logged when the string cannot be formatted.
void qb70utils_LogStepStatus(PVOID ioObject, NTSTATUS messageId, ULONG stepCode, NTSTATUS status);
// Logs `messageId` with the insertion string "Code:%lx status:%lx": the
// result code of a long firmware operation, in hex, and its status.
void qb70utils_LogResultStatus(PVOID ioObject, NTSTATUS messageId, ULONG resultCode, NTSTATUS status);
