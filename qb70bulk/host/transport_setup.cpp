/*
 * Brings a plugged device's USB side up the way hardware preparation does and takes it down again.
 * SetUpTransport creates the framework USB target on the FDO_DATA context that add left on the
 * device. It then reads the configuration descriptor into framework memory, selects the
 * configuration and records the bulk or interrupt pipes of interface 0. Next it builds the
 * capability records and, when the options ask, configures and starts the continuous reader. Each
 * step relies on context fields the earlier ones filled, so the order is fixed. TearDownTransport
 * keys the reader stop on BasicCapsValid, which is set only once the records were built.
 */
#include "transport_setup.h"

#include "core/capabilities.h"
#include "transport/continuous_reader.h"

namespace kxwbulk {

namespace {

// Two calls are needed. The first, with a null buffer, only writes the descriptor length into
// size. Memory of that size is then created with the USB target as its parent, so the framework
// deletes it with the target. The second call copies the descriptor in. Pointer and length are
// stored even when the second call fails, and that call's status is returned.
NTSTATUS ReadConfiguration(PFDO_DATA context) {
  USHORT size = 0;
  WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, nullptr, &size);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = context->UsbDevice;
  PVOID buffer = nullptr;
  NTSTATUS status = WdfMemoryCreate(&attributes, NonPagedPoolNx, QB70_POOL_TAG, size, &context->ConfigurationDescriptorMemory, &buffer);
  if (!NT_SUCCESS(status)) return status;
  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(context->UsbDevice, buffer, &size);
  context->ConfigurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);
  context->ConfigurationDescriptorLength = size;
  return status;
}

NTSTATUS SelectPipes(PFDO_DATA context) {
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  // With several interfaces, the multiple-interface form with zero setting pairs and a null list
  // lets each interface take its default setting. A single interface uses the single-interface
  // form instead.
  const UCHAR interfaces = WdfUsbTargetDeviceGetNumInterfaces(context->UsbDevice);
  if (interfaces > 1)
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(&params, 0, nullptr);
  else
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  NTSTATUS status = WdfUsbTargetDeviceSelectConfig(context->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) return status;
  context->NumberOfInterfaces = interfaces;
  // Only interface 0 is searched for pipes, whatever the interface count.
  context->UsbInterface = WdfUsbTargetDeviceGetInterface(context->UsbDevice, 0);
  context->NumberConfiguredPipes = WdfUsbInterfaceGetNumConfiguredPipes(context->UsbInterface);
  for (UCHAR i = 0; i < context->NumberConfiguredPipes; ++i) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(context->UsbInterface, i, &info);
    // Interrupt pipes count as bulk here. Each matching pipe overwrites the previous one of its
    // direction, so with two IN pipes the higher index ends up as BulkInPipe.
    if (info.PipeType != WdfUsbPipeTypeBulk && info.PipeType != WdfUsbPipeTypeInterrupt) continue;
    if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
      context->BulkInPipe = pipe;
      context->BulkInMaxPacketSize = info.MaximumPacketSize;
    } else {
      context->BulkOutPipe = pipe;
      context->BulkOutMaxPacketSize = info.MaximumPacketSize;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS SetUpTransport(const kxdev::PluggedDevice& device, TransportOptions options) {
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  // The context was created by add; this only fills its transport fields.
  PFDO_DATA context = FdoGetData(wdf);
  context->IoTarget = WdfDeviceGetIoTarget(wdf);
  NTSTATUS status = WdfUsbTargetDeviceCreateWithParameters(wdf, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &context->UsbDevice);
  if (!NT_SUCCESS(status)) return status;
  WdfUsbTargetDeviceGetDeviceDescriptor(context->UsbDevice, &context->DeviceDescriptor);
  status = ReadConfiguration(context);
  if (NT_SUCCESS(status)) status = SelectPipes(context);
  if (NT_SUCCESS(status))
    status = qb70utils_GetBasicDeviceCaps(wdf, &context->DeviceDescriptor, context->ProductType,
                                          context->InstanceString, context->BulkInMaxPacketSize,
                                          context->BulkOutMaxPacketSize, &context->BasicCaps);
  if (!NT_SUCCESS(status)) return status;
  // Set only once the records exist, so TearDownTransport stops the reader just for a device whose
  // setup reached this point.
  InterlockedExchange(&context->BasicCapsValid, 1);
  // startReader has an effect only when configureReader is true.
  if (!options.configureReader) return STATUS_SUCCESS;
  status = ConfigContReaderForBulkDevice(wdf, context);
  if (NT_SUCCESS(status) && options.startReader) status = StartContinuousReader(wdf, 1);
  return status;
}

void TearDownTransport(const kxdev::PluggedDevice& device) {
  if (device.node == nullptr || device.node->frameworkDevice == nullptr) return;
  auto wdf = static_cast<WDFDEVICE>(device.node->frameworkDevice);
  PFDO_DATA context = FdoGetData(wdf);
  // The flag is also set when the reader was never configured, so the stop is called then too.
  if (ReadShared(&context->BasicCapsValid) != 0) StopContinuousReader(wdf, 1);
  // A build of the records that failed part-way leaves them referenced too.
  qb70utils_FreeDeviceCaps(&context->BasicCaps);
  // Cleared so that a second call skips StopContinuousReader.
  InterlockedExchange(&context->BasicCapsValid, 0);
}

}  // namespace kxwbulk
