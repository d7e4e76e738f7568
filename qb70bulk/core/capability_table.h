// The per-product values of the three capability records.
#pragma once

#include "capability_rules.h"

// Fills every per-product field of the zeroed records for product type
// inputs.ProductType (1..28). The instance string, the interface class
// identifier, the settings and the internal references are not its business.
void Qb70FillProductCapabilities(const QB70_CAPS_INPUTS& inputs, BASIC_CAPS* caps, DEVICE_LAYOUT* layout,
                                 AUX_STATE* auxState);
