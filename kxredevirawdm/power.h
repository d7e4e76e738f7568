// Power handling of kxRedevIra: every system power request that reaches a
// started device becomes a device power request of its own (working state
// to D0, any other to D3); the device-state bookkeeping runs at passive
// level in a work item; every request goes down in the order the power
// manager requires, and each path starts the next power request once.
#pragma once

#include "redevira.h"

// A deferred step of a device power request (non-paged, freed by the work routine).
using RedevIraPowerCallback = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value);
struct PowerWorkContext {
  PDEVICE_OBJECT DeviceObject;
  PIRP Irp;
  ULONG Value;  // 1: not yet passed down; 2: the lower drivers have completed it
  RedevIraPowerCallback Callback;
  PIO_WORKITEM WorkItem;
};

// What the completion of a device power request needs: the system request
// it was asked for (only that one may be completed by it).
struct RedevIraDeviceIrpContext {
  PRedevIraExtension Extension;
  PIRP SystemIrp;
};

NTSTATUS RedevIraDispatchSetPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraDispatchQueryPowerState(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraDispatchSystemPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraDispatchDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS RedevIraDispatchDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS RedevIraCompletionSystemPowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS RedevIraCompletionDevicePowerUp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
void RedevIraCompletionOnFinalizedDeviceIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                            PVOID Context, PIO_STATUS_BLOCK IoStatus);

void RedevIraQueueCorrespondingDeviceIrp(PIRP SystemIrp, PDEVICE_OBJECT DeviceObject);
NTSTATUS RedevIraQueuePassiveLevelPowerCallback(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value,
                                                RedevIraPowerCallback Callback);
void RedevIraQueuePassiveLevelPowerCallbackWorker(PDEVICE_OBJECT DeviceObject, PVOID Context);

NTSTATUS RedevIraCallbackHandleDeviceSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value);
NTSTATUS RedevIraCallbackHandleDeviceQueryPower(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value);
NTSTATUS RedevIraFinalizeDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Value, NTSTATUS Status);

NTSTATUS PassPowerIrpDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void SystemToDeviceState(PIRP SystemIrp, DEVICE_POWER_STATE* DeviceState);
