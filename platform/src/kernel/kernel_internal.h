// What the substitute's kernel parts share among themselves.
#pragma once

#include <optional>

#include "kxsim/scheduler.h"
#include "platform/io.h"

namespace kxsim::kernel {

// System time at virtual time 0: 2026-01-01 00:00:00 UTC in 100-ns units since 1601.
inline constexpr LONGLONG kSystemTimeAtStart = 134118144000000000LL;

// The virtual time a wait or timer argument means (negative relative,
// positive absolute system time); none for a null argument.
std::optional<Ticks> DeadlineOf(const LARGE_INTEGER* timeout);

// Runs a DPC's routine at dispatch level on the calling thread.
void RunDpc(PKDPC dpc);

// A completion routine that signals the event given as its context and
// keeps the packet (STATUS_MORE_PROCESSING_REQUIRED): the sender waits on
// the event and owns the packet again.
NTSTATUS SignalEventOnCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID event);

// Packets of the I/O and power managers themselves: they come from the
// system, not from a driver's pool quota, so they never fail and are not
// counted among the drivers' allocations.
PIRP AllocateSystemIrp(CHAR stackSize);
void FreeSystemIrp(PIRP irp);

}  // namespace kxsim::kernel
