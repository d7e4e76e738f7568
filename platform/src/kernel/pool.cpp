// Pool routines over the system's tracked pool.
#include "kxsim/system.h"
#include "platform/kernel.h"
#include "platform_assert.h"

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  // Paged pool is allowed only below dispatch level, and any pool at most at dispatch level. A
  // breach aborts the run rather than returning null.
  KX_PLATFORM_ASSERT(poolType != PagedPool || KeGetCurrentIrql() < DISPATCH_LEVEL,
                     "paged pool allocated at dispatch level");
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "pool allocated above dispatch level");
  return kxsim::System::Current().pool.Allocate(numberOfBytes, tag);
}

// ExFreePool below forwards tag 0, while this routine forwards the caller's tag, to the same
// tracked pool.
void ExFreePoolWithTag(PVOID block, ULONG tag) { kxsim::System::Current().pool.Free(block, tag); }

void ExFreePool(PVOID block) { kxsim::System::Current().pool.Free(block, 0); }

// The list keeps no cache of freed entries. It only records size, tag and the optional callbacks,
// ignores the flags and depth arguments, and always hands out NonPagedPoolNx blocks.
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG, SIZE_T size, ULONG tag, USHORT) {
  RtlZeroMemory(lookaside, sizeof *lookaside);
  lookaside->Initialized = 1;
  lookaside->Size = static_cast<ULONG>(size);
  lookaside->Tag = tag;
  lookaside->Type = NonPagedPoolNx;
  lookaside->Allocate = allocate;
  lookaside->Free = free;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  // Initialized is cleared on delete, so a second delete, or a later use of the list, hits an
  // assertion.
  KX_PLATFORM_ASSERT(lookaside->Initialized == 1, "lookaside list deleted twice or never initialised");
  lookaside->Initialized = 0;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  KX_PLATFORM_ASSERT(lookaside->Initialized == 1, "allocation from a lookaside list that is not initialised");
  // A driver-supplied allocator receives the recorded type, size and tag; without one, each entry
  // is a fresh tagged pool block.
  if (lookaside->Allocate != nullptr) return lookaside->Allocate(lookaside->Type, lookaside->Size, lookaside->Tag);
  return ExAllocatePoolWithTag(lookaside->Type, lookaside->Size, lookaside->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  KX_PLATFORM_ASSERT(lookaside->Initialized == 1, "free to a lookaside list that is not initialised");
  if (lookaside->Free != nullptr)
    lookaside->Free(entry);
  else
    ExFreePoolWithTag(entry, lookaside->Tag);
}

// A failed driver assertion ends the process just as a broken platform rule does, but with its own
// message prefix.
void KxDriverAssertionFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "driver assertion failed: %s (%s:%d)\n", expression, file, line);
  std::abort();
}
