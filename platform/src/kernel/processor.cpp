// Processor features and the extended register state.
#include "kxsim/system.h"
#include "platform/kernel.h"
#include "platform_assert.h"

namespace {
// Nesting depth of extended-state saves on this thread; each save raises it, and a restore must
// match the current depth.
thread_local ULONG tSaveDepth = 0;
// Only its address is used, as a per-thread identity stored in each save area.
thread_local int tThreadMarker = 0;
}  // namespace

BOOLEAN ExIsProcessorFeaturePresent(ULONG processorFeature) {
  return kxsim::System::Current().processor.HasFeature(processorFeature) ? TRUE : FALSE;
}

NTSTATUS KeSaveExtendedProcessorState(ULONG64 mask, XSTATE_SAVE* xStateSave) {
  KX_PLATFORM_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL, "extended state saved above dispatch level");
  KX_PLATFORM_ASSERT(xStateSave != nullptr, "extended state saved without a save area");
  kxsim::Processor& processor = kxsim::System::Current().processor;
  // When the processor model reports a save failure, the area is left untouched and nothing is
  // counted.
  if (processor.TakeStateSaveFailure()) return STATUS_INSUFFICIENT_RESOURCES;
  xStateSave->Mask = mask;
  xStateSave->Thread = &tThreadMarker;
  // Saves nest last-in first-out: after saves A (depth 1) and B (depth 2), B must be restored
  // before A.
  xStateSave->Depth = ++tSaveDepth;
  processor.StateSaved();
  return STATUS_SUCCESS;
}

void KeRestoreExtendedProcessorState(XSTATE_SAVE* xStateSave) {
  KX_PLATFORM_ASSERT(xStateSave != nullptr && xStateSave->Thread == &tThreadMarker,
                     "extended state restored on another thread than the one that saved it");
  KX_PLATFORM_ASSERT(xStateSave->Depth == tSaveDepth && tSaveDepth > 0,
                     "extended state restored out of order or twice");
  --tSaveDepth;
  // Clearing Thread makes a second restore of the same area fail the thread check.
  xStateSave->Thread = nullptr;
  kxsim::System::Current().processor.StateRestored();
}
