#pragma once

#include <nuvra/resource.h>

// A function that was linked into one pipeline, as an entry for that pipeline's tables.
class NVXFunctionHandle : public NVXLabeledObject {};

struct NVXVisibleFunctionTableDescriptor {
    uint64_t functionCount = 0;
    uint64_t resourceIndex = 0;  // the slot to take; 0 leaves the choice to the driver
};

struct NVXIntersectionFunctionTableDescriptor {
    uint64_t functionCount = 0;
    uint64_t resourceIndex = 0;
};

class NVXVisibleFunctionTable : public NVXResource {};

class NVXIntersectionFunctionTable : public NVXResource {};
