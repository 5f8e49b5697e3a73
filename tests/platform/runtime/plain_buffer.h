#pragma once

#include "kervo/buffer.h"
#include "kervo/device.h"

// A buffer with an allocation of its own, made without the driver.
inline Ref<NVXBuffer> newBuffer(NVXDevice& device, uint64_t length) {
    auto buffer = makeRef<KervoNuvraBuffer>();
    const bool made =
        buffer->initWithDevice(static_cast<KervoNuvraDevice&>(device), {.length = length, .sysMemSize = length},
                               {KervoNewResourceData::linear(length)});
    return made ? buffer : nullptr;
}
