/*
 * Builds and writes event-log packets. LogEvent sizes each entry as the fixed 52 bytes plus the
 * optional insertion string, shortens text that would break the platform limit, and allocates the
 * packet from the I/O manager. It then stores the message id, one dump word and the string at
 * offset 48 before handing the packet over. The step and result helpers only format a code and a
 * status into that string. Every failure path returns quietly after a trace.
 */
#include "event_log.h"

#include "trace.h"

// Message ids paired with their texts, the same ids as the MSG_ constants. The null-text row ends
// the table.
const QB70_MESSAGE QB70_MESSAGE_TABLE[] = {
    {0x40070001, u"StartDevice succeeded for device %1, Results:%2.\r\n"},
    {0x40070003, u"AddDevice: device:%1 ProductCode:%2.\r\n"},
    {0x40070004, u"AddDevice: succeeded for device %1, Results:%2.\r\n"},
    {0x40080008, u"IOCTL Bulk Update succeeded for device %1, Results:%2.\r\n"},
    {0x4008000A, u"EEPROM rewrite succeeded for device %1, Results:%2.\r\n"},
    {0x4008000E, u"dev %1 %2.\r\n"},
    {0xC0070002, u"StartDevice failure for device %1, Results:%2.\r\n"},
    {0xC0070005, u"AddDevice: failure for device %1, Results:%2.\r\n"},
    {0xC0070006, u"AddDevice: failure for driver %1, Results:%2.\r\n"},
    {0xC0070007, u"Device %1 had product ID mismatch:%2.\r\n"},
    {0xC0080009, u"UpdateDeviceFirmware failure for device %1, Results:%2.\r\n"},
    {0xC008000B, u"EEPROM rewrite failure for device %1, Results:%2.\r\n"},
    {0xC008000C, u"Device caps for device %1 in bad state, Results:%2.\r\n"},
    {0xC008000D, u"dev %1 %2.\r\n"},
    {0, nullptr},
};

void qb70utils_LogEvent(PVOID ioObject, NTSTATUS messageId, PCWSTR text) {
  if (ioObject == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENTLOG, "event 0x%x not logged: no I/O object", messageId);
    return;
  }
  // The caller's text is never modified: a long one is cut in a private copy.
  WCHAR copy[QB70_LOG_TEXT_CHARS + 1];
  SIZE_T characters = 0;
  if (text != nullptr) {
    // RtlStringCchCopyW truncates to 255 characters and still ends the copy with a NUL, so the
    // count below is at most 255.
    RtlStringCchCopyW(copy, QB70_LOG_TEXT_CHARS + 1, text);
    while (copy[characters] != 0) ++characters;
  }
  // For example, 10 characters give 52 + 11 * 2 = 74 bytes.
  ULONG size = QB70_LOG_FIXED_SIZE + (text != nullptr ? static_cast<ULONG>(characters + 1) * 2 : 0);
  if (size > ERROR_LOG_MAXIMUM_SIZE) {
    // ERROR_LOG_MAXIMUM_SIZE is 240, and 93 characters give exactly 52 + 94 * 2 = 240 bytes.
    if (characters > QB70_LOG_CUT_CHARS) characters = QB70_LOG_CUT_CHARS;
    copy[characters] = 0;
    size = QB70_LOG_FIXED_SIZE + static_cast<ULONG>(characters + 1) * 2;
    if (size > ERROR_LOG_MAXIMUM_SIZE || characters == 0) {
      TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENTLOG, "event 0x%x not logged: text does not fit", messageId);
      return;
    }
  }
  // The size is at most 240 here, so the UCHAR cast keeps it whole.
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(size)));
  if (entry == nullptr) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_EVENTLOG, "event 0x%x not logged: no entry", messageId);
    return;
  }
  RtlZeroMemory(entry, size);
  entry->ErrorCode = messageId;
  // One ULONG of dump data, holding QB70_LOG_DUMP_WORD.
  entry->DumpDataSize = sizeof(ULONG);
  entry->DumpData[0] = QB70_LOG_DUMP_WORD;
  if (text != nullptr) {
    entry->NumberOfStrings = 1;
    entry->StringOffset = QB70_LOG_STRING_OFFSET;
    auto* target = reinterpret_cast<PWSTR>(reinterpret_cast<UCHAR*>(entry) + QB70_LOG_STRING_OFFSET);
    // The bound of size - 48 bytes is 4 + (characters + 1) * 2, which leaves room for the copy and
    // its NUL. A failed copy frees the entry unwritten.
    if (!NT_SUCCESS(RtlStringCbCopyW(target, size - QB70_LOG_STRING_OFFSET, copy))) {
      IoFreeErrorLogEntry(entry);
      return;
    }
  }
  IoWriteErrorLogEntry(entry);
}

void qb70utils_LogEventDriver(PDRIVER_OBJECT driverObject, PCWSTR text) {
  qb70utils_LogEvent(driverObject, MSG_ADD_DEVICE_FAILED_DRIVER, text);
}

namespace {
// Logs `messageId` with `format` filled with a code and a status (32-bit).
void LogCodeAndStatus(PVOID ioObject, NTSTATUS messageId, PCWSTR format, ULONG code, NTSTATUS status) {
  WCHAR text[QB70_LOG_TEXT_CHARS];
  // Any formatting failure drops the event, since no partial text is logged.
  if (!NT_SUCCESS(RtlStringCchPrintfW(text, QB70_LOG_TEXT_CHARS, format, code, static_cast<ULONG>(status)))) return;
  qb70utils_LogEvent(ioObject, messageId, text);
}
}  // namespace

// The step code is shown in decimal.
void qb70utils_LogStepStatus(PVOID ioObject, NTSTATUS messageId, ULONG stepCode, NTSTATUS status) {
  LogCodeAndStatus(ioObject, messageId, u"Code:%lu status:%lx", stepCode, status);
}

// The result code is shown in hex.
void qb70utils_LogResultStatus(PVOID ioObject, NTSTATUS messageId, ULONG resultCode, NTSTATUS status) {
  LogCodeAndStatus(ioObject, messageId, u"Code:%lx status:%lx", resultCode, status);
}
