// The USB client library's configuration-request builders.
#include <cstring>

#include "../kernel/platform_assert.h"
#include "platform/usb.h"

namespace {

// Pool tag on the URBs this file allocates.
constexpr ULONG kUsbdTag = MakePoolTag('U', 's', 'b', 'd');

// The first descriptor of `type` (any type when -1) from `start` on, walking
// by each descriptor's length inside [buffer, buffer + total).
PUSB_COMMON_DESCRIPTOR Find(UCHAR* buffer, ULONG total, UCHAR* start, LONG type) {
  UCHAR* end = buffer + total;
  // Reads a descriptor only once its 2-byte common header fits before `end`.
  for (UCHAR* at = start; at + sizeof(USB_COMMON_DESCRIPTOR) <= end;) {
    auto* d = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(at);
    // A zero length would never advance, so the walk stops here.
    if (d->bLength == 0) return nullptr;
    if (type == -1 || d->bDescriptorType == type) return d;
    at += d->bLength;
  }
  return nullptr;
}

}  // namespace

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
  auto* buffer = static_cast<UCHAR*>(descriptorBuffer);
  auto* start = static_cast<UCHAR*>(startPosition);
  // A start outside the buffer yields nullptr before any byte is read.
  if (start < buffer || start >= buffer + totalLength) return nullptr;
  return Find(buffer, totalLength, start, descriptorType);
}

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
  auto* buffer = reinterpret_cast<UCHAR*>(configurationDescriptor);
  // The walk is bounded by the descriptor's own `wTotalLength`.
  const ULONG total = configurationDescriptor->wTotalLength;
  auto* at = static_cast<UCHAR*>(startPosition);
  for (;;) {
    PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(buffer, total, at, USB_INTERFACE_DESCRIPTOR_TYPE);
    if (d == nullptr) return nullptr;
    // Skips interface descriptors that are shorter than the full structure or cut off by the total
    // length, so the fields below are always in range.
    if (d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
        reinterpret_cast<UCHAR*>(d) + sizeof(USB_INTERFACE_DESCRIPTOR) <= buffer + total) {
      auto* i = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d);
      if ((interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
          (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
          (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
          (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
          (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol))
        return i;
    }
    // `Find` never returns a zero-length descriptor, so each pass moves forward.
    at = reinterpret_cast<UCHAR*>(d) + d->bLength;
  }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  // The header embeds room for one interface record, so that room is subtracted and then each
  // interface's own size is added.
  ULONG size = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  ULONG interfaces = 0;
  // The list ends at the first entry whose descriptor is null.
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != nullptr; ++e, ++interfaces)
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
  // An empty list keeps the embedded record's size.
  if (interfaces == 0) size += sizeof(USBD_INTERFACE_INFORMATION);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  auto& select = urb->UrbSelectConfiguration;
  select.Hdr.Length = static_cast<USHORT>(size);
  select.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  select.ConfigurationDescriptor = configurationDescriptor;
  // The records follow one another, each `Length` bytes long, starting at the embedded one.
  auto* record = reinterpret_cast<UCHAR*>(&select.Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = interfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      // Each pipe gets the default maximum transfer size. The remaining pipe fields stay zero from
      // the memset.
      info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[p].PipeFlags = 0;
    }
    // Points the caller's entry at its record, so it can read the pipe information after the
    // configuration is selected.
    e->Interface = info;
    record += info->Length;
  }
  return urb;
}
