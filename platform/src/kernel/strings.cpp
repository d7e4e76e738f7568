// Counted strings and the bounded UTF-16 formatting and copying routines.
#include <cstdarg>
#include <cstdint>

#include "platform/kernel.h"

// Points the counted string at the caller's text without copying. Length counts bytes without the
// terminator and MaximumLength includes it, so "ab" gives 4 and 6; a null source gives a null
// buffer with both lengths zero.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  SIZE_T units = 0;
  if (source != nullptr)
    while (source[units] != 0) ++units;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(units * 2);
  destination->MaximumLength = static_cast<USHORT>(source != nullptr ? units * 2 + 2 : 0);
}

namespace {

// Appends to a bounded buffer, remembering whether anything was cut.
struct Output {
  PWSTR buffer;
  SIZE_T capacity;  // units, the terminator included
  SIZE_T used = 0;
  bool truncated = false;

  // One unit is always kept for the terminator, so with capacity 4 only three characters are
  // stored, and any further one just sets truncated.
  void Put(char16_t c) {
    if (used + 1 < capacity)
      buffer[used++] = c;
    else
      truncated = true;
  }
};

// For -42 at width 5, zero padding gives "-0042", space padding gives "  -42" and left alignment
// gives "-42  ". Left alignment overrides the zero flag.
void PutNumber(Output& out, uint64_t value, bool negative, unsigned base, bool upper, int width, bool zeroPad,
               bool leftAlign) {
  // Twenty decimal digits are the most a 64-bit value needs. Digits are collected least
  // significant first and emitted in reverse.
  char16_t digits[24];
  int n = 0;
  do {
    const unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : (upper ? u'A' : u'a') + d - 10);
    value /= base;
  } while (value != 0);
  const int length = n + (negative ? 1 : 0);
  if (!leftAlign && !zeroPad)
    for (int i = length; i < width; ++i) out.Put(u' ');
  if (negative) out.Put(u'-');
  if (!leftAlign && zeroPad)
    for (int i = length; i < width; ++i) out.Put(u'0');
  while (n > 0) out.Put(digits[--n]);
  if (leftAlign)
    for (int i = length; i < width; ++i) out.Put(u' ');
}

}  // namespace

NTSTATUS RtlStringCchVPrintfW(PWSTR destination, SIZE_T cchDestination, PCWSTR format, va_list args) {
  if (destination == nullptr || cchDestination == 0 || format == nullptr) return STATUS_INVALID_PARAMETER;
  Output out{destination, cchDestination};
  for (PCWSTR p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out.Put(*p);
      continue;
    }
    ++p;
    bool zeroPad = false, leftAlign = false;
    // The flags '0' and '-' may repeat in any order. In "%05d" the '0' is a flag and the 5 is the
    // width, while in "%10d" the 1 starts the width.
    for (;; ++p) {
      if (*p == u'0')
        zeroPad = true;
      else if (*p == u'-')
        leftAlign = true;
      else
        break;
    }
    int width = 0;
    while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    int size = 32;  // bits of the argument; "l" is 32 bits on this platform
    bool narrow = false, wide = false;
    // Only "ll" and "I64" widen an integer argument to 64 bits; "h" and "w" only choose the text
    // width for %s and %S.
    if (p[0] == u'l' && p[1] == u'l') {
      size = 64;
      p += 2;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = 64;
      p += 3;
    } else if (*p == u'l') {
      ++p;
    } else if (*p == u'h') {
      narrow = true;
      ++p;
    } else if (*p == u'w') {
      wide = true;
      ++p;
    }
    switch (*p) {
      case u'%':
        out.Put(u'%');
        break;
      case u'd':
      case u'i': {
        const int64_t v = size == 64 ? va_arg(args, long long) : va_arg(args, int);
        // Negating in unsigned arithmetic keeps the smallest 64-bit value exact: its magnitude
        // becomes 2^63 rather than overflowing a signed negation.
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutNumber(out, magnitude, v < 0, 10, false, width, zeroPad, leftAlign);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        const uint64_t v = size == 64 ? va_arg(args, unsigned long long) : va_arg(args, unsigned int);
        PutNumber(out, v, false, *p == u'u' ? 10 : 16, *p == u'X', width, zeroPad, leftAlign);
        break;
      }
      case u'c':
        // A char16_t argument is promoted to int when passed through the variable argument list,
        // so it is read back as int.
        out.Put(static_cast<char16_t>(va_arg(args, int)));
        break;
      case u's':
      case u'S': {
        // In a wide format, %s and %ws take UTF-16 text; %hs and %S take narrow text.
        if (narrow || (*p == u'S' && !wide)) {
          // Narrow bytes are widened one at a time, so byte 0xE9 becomes U+00E9 and multibyte text
          // is not decoded. A null pointer prints "(null)".
          const char* text = va_arg(args, const char*);
          for (const char* c = text != nullptr ? text : "(null)"; *c != 0; ++c)
            out.Put(static_cast<char16_t>(static_cast<unsigned char>(*c)));
        } else {
          PCWSTR text = va_arg(args, PCWSTR);
          for (PCWSTR c = text != nullptr ? text : u"(null)"; *c != 0; ++c) out.Put(*c);
        }
        break;
      }
      default:
        return STATUS_INVALID_PARAMETER;  // an unknown conversion is a bug in the caller's format
    }
  }
  destination[out.used] = 0;
  // Truncated output still holds the stored prefix and its terminator, and is reported as
  // STATUS_BUFFER_OVERFLOW.
  return out.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCchPrintfW(PWSTR destination, SIZE_T cchDestination, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const NTSTATUS status = RtlStringCchVPrintfW(destination, cchDestination, format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchCopyW(PWSTR destination, SIZE_T cchDestination, PCWSTR source) {
  if (destination == nullptr || cchDestination == 0) return STATUS_INVALID_PARAMETER;
  if (source == nullptr) {
    // A null source still leaves an empty, terminated destination before the error is returned.
    destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  SIZE_T i = 0;
  for (; source[i] != 0; ++i) {
    // On overflow the destination keeps the first cchDestination-1 units plus a terminator, so
    // copying "abcd" into 3 units yields "ab".
    if (i + 1 >= cchDestination) {
      destination[i] = 0;
      return STATUS_BUFFER_OVERFLOW;
    }
    destination[i] = source[i];
  }
  destination[i] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyW(PWSTR destination, SIZE_T cbDestination, PCWSTR source) {
  // Bytes are converted to UTF-16 units by halving, so an odd trailing byte goes unused: 7 bytes
  // give 3 units.
  return RtlStringCchCopyW(destination, cbDestination / 2, source);
}

NTSTATUS RtlStringCchLengthW(PCWSTR text, SIZE_T cchMax, SIZE_T* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr) return STATUS_INVALID_PARAMETER;
  // The terminator must lie within the first cchMax units: "abc" fails with cchMax 3 and gives
  // length 3 with cchMax 4. On failure the length stays 0.
  for (SIZE_T i = 0; i < cchMax; ++i) {
    if (text[i] == 0) {
      if (length != nullptr) *length = i;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  SIZE_T units = 0;
  if (source != nullptr)
    while (source[units] != 0) ++units;
  const SIZE_T bytes = units * 2;
  // Lengths are in bytes and the append is all or nothing. The terminator is written only when at
  // least one unit of room remains after the text.
  if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  RtlCopyMemory(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source, bytes);
  destination->Length = static_cast<USHORT>(destination->Length + bytes);
  if (destination->Length + 2u <= destination->MaximumLength) destination->Buffer[destination->Length / 2] = 0;
  return STATUS_SUCCESS;
}

void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr) {
    destination->Length = 0;
    return;
  }
  // The copy is cut to the destination's capacity; a null source just empties the destination
  // without touching its buffer.
  const USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  RtlCopyMemory(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (bytes + 2u <= destination->MaximumLength) destination->Buffer[bytes / 2] = 0;
}

namespace {
// Letters map to 10 through 35 and anything else to 99, so any character that is not a digit of
// the base ends parsing; 'g' is 16 and ends a base-16 number.
int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}
}  // namespace

// Skips leading spaces, reads an optional sign and, with base 0, a 0x, 0o or 0b prefix. Parsing
// stops at the first character that is not a digit of the base and still succeeds, so an empty
// string yields 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, ULONG* value) {
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  const WCHAR* text = string != nullptr ? string->Buffer : nullptr;
  const size_t length = text != nullptr ? string->Length / 2 : 0;
  size_t i = 0;
  while (i < length && text[i] == u' ') ++i;
  bool negative = false;
  if (i < length && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (base == 0) {
    base = 10;
    if (i + 1 < length && text[i] == u'0') {
      const WCHAR p = text[i + 1];
      if (p == u'x' || p == u'X') base = 16;
      if (p == u'o' || p == u'O') base = 8;
      if (p == u'b' || p == u'B') base = 2;
      if (base != 10) i += 2;
    }
  }
  // Example: "-0x1F" with base 0 sets negative, picks base 16, skips the prefix, accumulates 1
  // then 31, and stores 0u - 31, which is 4294967265.
  ULONG result = 0;
  for (; i < length; ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= static_cast<int>(base)) break;
    result = result * base + static_cast<ULONG>(digit);  // wraps: the low 32 bits stay
  }
  *value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}
