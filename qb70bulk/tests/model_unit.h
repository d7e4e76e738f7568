// A unit of a product with its transport up, its device model as the
// product's own kind, and a firmware file on the host's disk.
#pragma once

#include <vector>

#include "firmware_file_support.h"
#include "transport_fixture.h"

namespace kxtest {

template <typename Model>
struct ModelUnit : TransportUnit {
  Model* model = nullptr;  // null when the product's model is of another kind

  // Plugs a unit of the product and forgets what its start put on the wire
  // and in the event log.
  NTSTATUS StartProduct(ULONG productType) {
    const NTSTATUS status = Start(productType);
    model = dynamic_cast<Model*>(wheel);
    Forget();
    return status;
  }
  void Forget() {
    if (wheel != nullptr) wheel->Port().ClearTranscript();
    host.system.eventLog.Clear();
  }
  void PutFile(const std::vector<uint8_t>& file) { host.system.files.Put(kFirmwarePath, file); }
};

}  // namespace kxtest
