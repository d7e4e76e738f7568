/*
 * Decides a device's product type in two ways: by searching its PnP hardware ids for the family's
 * vendor text together with a product row's text, or by matching the USB descriptor's vendor and
 * product ids against the same product table. The hardware-id path reads the property twice, first
 * for its size, then walks the returned multi-string id by id with a plain substring search. In
 * both paths the first matching row in table order decides.
 */
#include "identification.h"

#include "device_context.h"
#include "product_identity.h"
#include "trace.h"

// Brute-force search at each start position. An empty pattern, or one longer than the text, fails
// at once; for example "PID_0001" is found inside "USB\VID_1234&PID_0001".
NTSTATUS ParseSubString(PCUNICODE_STRING text, PCWSTR pattern) {
  SIZE_T patternUnits = 0;
  while (pattern[patternUnits] != 0) ++patternUnits;
  const SIZE_T textUnits = text->Length / sizeof(WCHAR);
  if (patternUnits == 0 || patternUnits > textUnits) return STATUS_UNSUCCESSFUL;
  for (SIZE_T start = 0; start + patternUnits <= textUnits; ++start) {
    SIZE_T i = 0;
    while (i < patternUnits && text->Buffer[start + i] == pattern[i]) ++i;
    if (i == patternUnits) return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

namespace {

// Upper and lower forms are tried as pairs, so an id that mixes an upper-case vendor with a
// lower-case product does not match.
bool RowMatches(PCUNICODE_STRING id, const QB70_PRODUCT_ROW& row) {
  if (NT_SUCCESS(ParseSubString(id, QB70_FAMILY_VENDOR_TEXT.Upper)) && NT_SUCCESS(ParseSubString(id, row.Text.Upper)))
    return true;
  return NT_SUCCESS(ParseSubString(id, QB70_FAMILY_VENDOR_TEXT.Lower)) &&
         NT_SUCCESS(ParseSubString(id, row.Text.Lower));
}

// Walks the ids inside the bytes the property returned: a list without its
// closing empty string ends at the buffer's end, and an unterminated last id
// ends there too.
NTSTATUS MatchHardwareIds(const WCHAR* ids, SIZE_T units, ULONG* productType) {
  SIZE_T at = 0;
  for (;;) {
    if (at >= units) return STATUS_UNSUCCESSFUL;
    SIZE_T end = at;
    while (end < units && ids[end] != 0) ++end;
    UNICODE_STRING id;
    id.Buffer = const_cast<PWSTR>(ids + at);
    id.Length = static_cast<USHORT>((end - at) * sizeof(WCHAR));
    id.MaximumLength = id.Length;
    // An id shorter than 2 units, including the empty string that closes the list, stops the
    // search without looking at later ids.
    if (end - at < 2) return STATUS_UNSUCCESSFUL;
    for (const QB70_PRODUCT_ROW& row : QB70_PRODUCT_TABLE) {
      if (RowMatches(&id, row)) {
        *productType = row.ProductType;
        return STATUS_SUCCESS;
      }
    }
    // Skips past the NUL to the next id.
    at = end + 1;
  }
}

}  // namespace

NTSTATUS QB70utils_determineProductType(PDEVICE_OBJECT physicalDeviceObject, ULONG* productType) {
  *productType = 0;
  ULONG size = 0;
  // The first call passes no buffer only to learn the size; any status other than
  // STATUS_BUFFER_TOO_SMALL means there are no ids to read.
  NTSTATUS status = IoGetDeviceProperty(physicalDeviceObject, DevicePropertyHardwareID, 0, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_IDENTIFY, "hardware ids unreadable: 0x%x, %u bytes", status, size);
    return STATUS_UNSUCCESSFUL;
  }
  auto* ids = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, size, QB70_POOL_TAG));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG read = 0;
  status = IoGetDeviceProperty(physicalDeviceObject, DevicePropertyHardwareID, size, ids, &read);
  if (NT_SUCCESS(status)) {
    // Uses the smaller of the returned and allocated byte counts, so the walk never runs past the
    // buffer.
    status = MatchHardwareIds(ids, (read < size ? read : size) / sizeof(WCHAR), productType);
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  ExFreePoolWithTag(ids, QB70_POOL_TAG);
  TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_IDENTIFY, "product type %u, status 0x%x", *productType, status);
  return status;
}

// Either of the family's two vendor ids is accepted. The product id is then looked up in the
// single table whichever vendor it came with, and the first row with that id wins.
ULONG qb70utils_GetProductCodeBasedOnDeviceDescriptor(const USB_DEVICE_DESCRIPTOR* deviceDescriptor) {
  if (deviceDescriptor->idVendor != QB70_FAMILY_VENDOR_ID && deviceDescriptor->idVendor != QB70_SECOND_VENDOR_ID)
    return 0;
  for (const QB70_PRODUCT_ROW& row : QB70_PRODUCT_TABLE)
    if (row.ProductId == deviceDescriptor->idProduct) return row.ProductType;
  return 0;
}
