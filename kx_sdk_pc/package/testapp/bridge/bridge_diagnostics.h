// The bridge's diagnostic recorder on Windows: its ring in the bridge state,
// guarded by one lock, with blocks from the process heap.
#pragma once

#include <cstdint>

namespace kx {

// Records one of the bridge's own error returns when the active library asked
// for diagnostics; returns `code`.
int32_t RecordBridgeError(uint32_t opcode, int32_t code, uint32_t detail, uint64_t caller);
// Builds the log block from the recorded entries (null: none); release it with
// ReleaseDiagLogBlock.
void* TakeDiagLogBlock(uint32_t* length);
void ReleaseDiagLogBlock(void* block);
// Switches the recorder off and discards its entries and dropped count.
void DiscardDiagnostics();

}  // namespace kx
