// Per-handle state: the open file objects and the notification registrations.
#pragma once

#include "device_context.h"

inline constexpr ULONG QB70_NOTIFICATION_RECORD_SIZE = 540;

// Whether `item` is in `collection`; the caller holds the collection's lock.
bool CollectionContains(WDFCOLLECTION collection, WDFOBJECT item);

// Completes every notification request of the handle pending in `queue`
// with its 540-byte record (word at offset 8 set to 1); returns the last
// retrieval status.
NTSTATUS CompleteNotificationRequests(WDFQUEUE queue, WDFFILEOBJECT fileObject);
// STATUS_UNSUCCESSFUL when the handle is registered already.
NTSTATUS kxutilskmdf_AddWdfFileObjectToNotificationCollection(PFDO_DATA context, WDFFILEOBJECT fileObject);
void kxutilskmdf_RemoveWdfFileObjectFromNotificationCollection(PFDO_DATA context, WDFFILEOBJECT fileObject);
