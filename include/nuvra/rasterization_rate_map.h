#pragma once

#include <nuvra/labeled_object.h>

// Says, for each zone of the screen, at what share of the full resolution a pass renders it.
class NVXRasterizationRateMap : public NVXLabeledObject {};
