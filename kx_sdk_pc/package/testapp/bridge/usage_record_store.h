// The bridge's usage record kept in the registry: the routines the bridge
// calls at kx_api_init and at each load and swap event. Every routine reads
// the local time itself and saves the record; registry failures are absorbed
// (a record that cannot be read starts afresh, a save that fails is lost), so
// no client call ever fails because of the record. One thread at a time.
// Windows only.
#pragma once

#include <cstdint>

#include "bridge/usage_record.h"

struct BridgeUsage {
  UsageRecord Record;
  std::uint16_t RunSeed;
  ClientName Client;
};

// At kx_api_init: takes the run seed from today's date and the client name
// from the executable's path, then loads the stored record or rebuilds it.
void BridgeUsagePrepare(BridgeUsage& usage, const wchar_t* executablePath);

void BridgeUsageLibraryLoaded(BridgeUsage& usage, bool fromRegisteredPath);
void BridgeUsageLibraryLoadFailed(BridgeUsage& usage);
void BridgeUsageStartDeferred(BridgeUsage& usage);
// modeValue 2 (unload), 4 (reload) or 8 (staged swap).
void BridgeUsageSwapScheduled(BridgeUsage& usage, std::uint32_t modeValue);
