// The product type from the device's hardware ids, by the family's matching
// rule over this driver's own table, and the device-interface class of each
// product type.
#include "product_table.h"
#include "redevira_public.h"
#include "redevira.h"
#include "trace.h"

NTSTATUS ParseSubString(PCUNICODE_STRING String, PCWSTR Part) {
  SIZE_T partUnits = 0;
  while (Part[partUnits] != 0) ++partUnits;
  const SIZE_T stringUnits = String->Length / sizeof(WCHAR);
  if (partUnits == 0 || partUnits > stringUnits) return STATUS_UNSUCCESSFUL;
  for (SIZE_T start = 0; start + partUnits <= stringUnits; ++start) {
    SIZE_T i = 0;
    while (i < partUnits && String->Buffer[start + i] == Part[i]) ++i;
    if (i == partUnits) return STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

namespace {

bool Contains(PCUNICODE_STRING id, PCWSTR part) { return NT_SUCCESS(ParseSubString(id, part)); }

// The vendor id decides the case the product id must have: upper case when
// the id holds the vendor id in upper case, else lower case when it holds
// it in lower case. Revision texts count in either case.
bool RowMatches(PCUNICODE_STRING id, const RedevIraProductRow& row) {
  bool product;
  if (Contains(id, REDEVIRA_VENDOR_TEXT.Upper)) {
    product = Contains(id, row.ProductId.Upper);
  } else if (Contains(id, REDEVIRA_VENDOR_TEXT.Lower)) {
    product = Contains(id, row.ProductId.Lower);
  } else {
    return false;
  }
  if (!product) return false;
  return row.RevisionUpper == nullptr || Contains(id, row.RevisionUpper) || Contains(id, row.RevisionLower);
}

// Walks the ids inside the bytes the property returned: its end counts as
// the end of the list, and an unterminated last id ends there.
NTSTATUS MatchHardwareIds(const WCHAR* ids, SIZE_T units, ULONG* productType) {
  for (SIZE_T at = 0; at < units;) {
    SIZE_T end = at;
    while (end < units && ids[end] != 0) ++end;
    if (end - at < 2) return STATUS_UNSUCCESSFUL;
    UNICODE_STRING id;
    id.Buffer = const_cast<PWSTR>(ids + at);
    id.Length = static_cast<USHORT>((end - at) * sizeof(WCHAR));
    id.MaximumLength = id.Length;
    for (const RedevIraProductRow& row : REDEVIRA_PRODUCT_TABLE) {
      if (RowMatches(&id, row)) {
        *productType = row.ProductType;
        return STATUS_SUCCESS;
      }
    }
    at = end + 1;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS kxutils_determineProductType(PDEVICE_OBJECT PhysicalDeviceObject, ULONG* ProductType) {
  *ProductType = 0;
  ULONG probe = 0;
  ULONG size = 0;
  NTSTATUS status =
      IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, sizeof probe, &probe, &size);
  if (NT_SUCCESS(status)) {
    RedevIraTraceError("hardware ids fit in %u bytes: not a list", static_cast<unsigned>(size));
    return STATUS_UNSUCCESSFUL;
  }
  if (status != STATUS_BUFFER_TOO_SMALL || size == 0) {
    RedevIraTraceError("hardware ids unreadable: status %x, %u bytes", static_cast<unsigned>(status),
                       static_cast<unsigned>(size));
    return status;
  }
  auto* ids = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, REDEVIRA_POOL_TAG));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG read = 0;
  status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyHardwareID, size, ids, &read);
  if (NT_SUCCESS(status)) status = MatchHardwareIds(ids, (read < size ? read : size) / sizeof(WCHAR), ProductType);
  ExFreePoolWithTag(ids, REDEVIRA_POOL_TAG);
  RedevIraTraceInfo("product type %u, status %x", static_cast<unsigned>(*ProductType), static_cast<unsigned>(status));
  return status;
}

const GUID* RedevIraInterfaceClassOf(ULONG ProductType) {
  switch (ProductType) {
    case 10: return &GUID_DEVINTERFACE_KXREDEVIRA_10;
    case 11: return &GUID_DEVINTERFACE_KXREDEVIRA_11;
    case 12: return &GUID_DEVINTERFACE_KXREDEVIRA_12;
    case 14: return &GUID_DEVINTERFACE_KXREDEVIRA_14;
    case 18: return &GUID_DEVINTERFACE_KXREDEVIRA_18;
    case 20: return &GUID_DEVINTERFACE_KXREDEVIRA_20;
    default: return nullptr;
  }
}
