// The runtime's base classes of samplers and depth-stencil states.
#pragma once

#include <nuvra/depth_stencil.h>
#include <nuvra/sampler.h>

#include "runtime/device_object.h"

class _NVXSamplerState : public NVXDeviceObject<NVXSamplerState> {
public:
    // Only the label is read from the descriptor, so this class stores no sampling settings.
    bool initWithDevice(NVXDevice* device, const NVXSamplerDescriptor& descriptor) {
        return initWithDeviceAndLabel(device, descriptor.label);
    }
};

class _NVXDepthStencilState : public NVXDeviceObject<NVXDepthStencilState> {
public:
    // Here too only device and label reach the base, whose result is returned.
    bool initWithDevice(NVXDevice* device, const NVXDepthStencilDescriptor& descriptor) {
        return initWithDeviceAndLabel(device, descriptor.label);
    }
};
