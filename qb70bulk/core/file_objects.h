// Per-handle state: the open file objects and the notification registrations.
#pragma once

#include "device_context.h"
#include "ioctl_codes.h"

// Whether `item` is in `collection`; the caller holds the collection's lock.
bool CollectionContains(WDFCOLLECTION collection, WDFOBJECT item);

// Completes every notification request of the handle pending in `queue`
// with its 540-byte record (word at offset 8 set to 1); returns the last
// retrieval status.
NTSTATUS CompleteNotificationRequests(WDFQUEUE queue, WDFFILEOBJECT fileObject);
// Under `lock`: STATUS_UNSUCCESSFUL when the file object is in the
// collection already, else the add's status.
NTSTATUS kxutilskmdf_AddWdfFileObjectToNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                              WDFFILEOBJECT fileObject);
// Under `lock`: removes the first entry equal to the file object, if any.
void kxutilskmdf_RemoveWdfFileObjectFromNotificationCollection(WDFCOLLECTION collection, PKSPIN_LOCK lock,
                                                               WDFFILEOBJECT fileObject);
// Whether the handle is registered for notification (under NotificationLock).
bool IsRegisteredForNotification(PFDO_DATA context, WDFFILEOBJECT fileObject);
