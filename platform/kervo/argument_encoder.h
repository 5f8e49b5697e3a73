#pragma once

#include <nuvra/argument_encoder.h>

#include "kervo/device_child.h"

// Keeps its layout alive.
class KervoNuvraIndirectArgumentEncoder : public KervoObject<NVXArgumentEncoder> {
public:
    bool initWithLayout(NVXIndirectArgumentBufferLayout*, KervoNuvraDevice&);

    Ref<NVXArgumentEncoder> newArgumentEncoderForBufferAtIndex(uint64_t index) override;
    // The table of visible functions that stands in for it where ray tracing is emulated.
    void setIntersectionFunctionTable(const NVXIntersectionFunctionTable*, uint64_t index) override;

private:
    Ref<NVXIndirectArgumentBufferLayout> _layout;
};
