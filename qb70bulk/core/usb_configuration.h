// The device's USB side as preparation builds it: the USB target, the
// device and configuration descriptors, the selected configuration and the
// bulk pipes; and the walks over the configuration descriptor. Every walk
// stays inside the bytes actually read, whatever the descriptor declares.
#pragma once

#include "device_context.h"

inline constexpr UCHAR QB70_DFU_INTERFACE_CLASS = 0xFE;
inline constexpr UCHAR QB70_DFU_INTERFACE_SUBCLASS = 1;
inline constexpr UCHAR QB70_DFU_FUNCTIONAL_DESCRIPTOR_TYPE = 0x21;
// Interface numbers the hand-built selection searches.
inline constexpr ULONG QB70_INTERFACE_NUMBER_LIMIT = 256;

// Creates UsbDevice once (kept across restarts), reads DeviceDescriptor,
// retrieves the configuration descriptor and selects the interfaces.
NTSTATUS ReadAndSelectDescriptors(WDFDEVICE device);
// Reads the configuration descriptor into framework memory parented to
// UsbDevice; the block of a previous start is deleted first.
NTSTATUS RetrieveConfigurationDescriptor(WDFDEVICE device);
// Selects the configuration and finds the bulk pipes.
NTSTATUS SelectInterfaces(WDFDEVICE device);

BOOLEAN IsDescriptorValid(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* descriptor);
// The configuration descriptor itself for none, else the descriptor after
// `descriptor`; none when that is not valid.
PUSB_COMMON_DESCRIPTOR NextDescriptor(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* descriptor);
// The first interface descriptor of the DFU class and subclass.
PUSB_INTERFACE_DESCRIPTOR FindInterfaceDescriptor(WDFDEVICE device);
// The first DFU functional descriptor at or after `start` (the beginning for none).
PUSB_COMMON_DESCRIPTOR FindDescriptor(WDFDEVICE device, const USB_COMMON_DESCRIPTOR* start);
