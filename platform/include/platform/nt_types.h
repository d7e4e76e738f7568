// Basic types, status values and small helpers of the kernel platform, as the
// driver logic uses them. Widths follow the 64-bit Windows kernel: ULONG and
// LONG are 32 bits, pointers and ULONG_PTR 64 bits, WCHAR a UTF-16 unit.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using BOOLEAN = uint8_t;
using CHAR = char;
using CCHAR = char;
using PCSTR = const char*;
using PCCH = const char*;
using USHORT = uint16_t;
using SHORT = int16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PVOID = void*;
using HANDLE = void*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;

// BOOLEAN is a byte, so TRUE and FALSE are the byte values 1 and 0. Compare a BOOLEAN against
// FALSE rather than against TRUE, because any other nonzero byte is also true.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;
// Largest USHORT, 65535. It caps the byte counts a UNICODE_STRING can hold.
inline constexpr USHORT MAXUSHORT = 0xFFFF;

// The 64 bits can be read whole through QuadPart or as two 32-bit halves through u. Which half is
// the low one follows the machine's byte order.
union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Holds the 4+2+2+8 byte layout with no padding, so a GUID matches its 16-byte form.
static_assert(sizeof(GUID) == 16);
// Compares field by field and returns false at the first difference. Two GUIDs are equal only when
// Data1, Data2, Data3 and all eight Data4 bytes match.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  // Byte count of the text, not a character count: five WCHARs give Length 10. MaximumLength is
  // the byte size of Buffer.
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

// Builds a counted string over a NUL-terminated UTF-16 text (no copy).
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

// Interrupt request levels the driver logic distinguishes.
inline constexpr KIRQL PASSIVE_LEVEL = 0;
// Levels are ordered by number, so code can test a range such as "at or below APC_LEVEL".
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

// Status values (NTSTATUS) the package uses.
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
// A wait result names the signalled object by its index from 0, so STATUS_WAIT_0 has the same
// value as STATUS_SUCCESS.
inline constexpr NTSTATUS STATUS_WAIT_0 = 0x00000000;
inline constexpr NTSTATUS STATUS_WAIT_1 = 0x00000001;
// STATUS_TIMEOUT and STATUS_PENDING are positive, so NT_SUCCESS counts them as success. Callers
// that must tell them apart compare for them explicitly.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
// The cast turns a value above 0x7FFFFFFF into a negative int32. That is what makes NT_SUCCESS
// reject warnings and errors.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = static_cast<NTSTATUS>(0xC00000F0);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = static_cast<NTSTATUS>(0xC00000F1);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_DATA_ERROR = static_cast<NTSTATUS>(0xC000003E);
inline constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = static_cast<NTSTATUS>(0xC000009C);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = static_cast<NTSTATUS>(0xC0000141);
inline constexpr NTSTATUS STATUS_INVALID_ACCOUNT_NAME = static_cast<NTSTATUS>(0xC0000062);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009D);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = static_cast<NTSTATUS>(0xC00002B6);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = static_cast<NTSTATUS>(0xC0000206);
inline constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = static_cast<NTSTATUS>(0xC00000E8);
inline constexpr NTSTATUS STATUS_INSUFF_SERVER_RESOURCES = static_cast<NTSTATUS>(0xC0000205);
inline constexpr NTSTATUS STATUS_WDF_BUSY = static_cast<NTSTATUS>(0xC0200203);

// Tests only the sign. 0x00000103 gives true, while 0x80000005 becomes negative as an int32 and
// gives false.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// Doubly linked list with an embedded head, as the kernel's list routines use.
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

// An empty list is a head that points to itself both ways, which is why IsListEmpty only needs to
// check Flink.
inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// Reaches the last entry through head->Blink, so the append takes constant time. The entry's old
// links are overwritten, so it must not be on another list.
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
// Unlinks by joining the neighbours and leaves the entry's own pointers as they were. next equals
// prev only when the head alone remains, so the result is true exactly when the list became empty.
inline bool RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list the head's self-links are rewritten to themselves and the head itself is
// returned, so check IsListEmpty before calling.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

// Steps back from a field's address to the start of the record that holds it. For example, a field
// at offset 16 found at 0x1010 gives the record at 0x1000.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Builds a 32-bit pool tag from four characters, first character in the low byte.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
  // Each character goes through uint8_t first, so a negative char cannot spread sign bits into the
  // higher bytes. For example, 'A','B','C','D' gives 0x44434241.
  return static_cast<ULONG>(static_cast<uint8_t>(a)) | (static_cast<ULONG>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<ULONG>(static_cast<uint8_t>(c)) << 16) | (static_cast<ULONG>(static_cast<uint8_t>(d)) << 24);
}
