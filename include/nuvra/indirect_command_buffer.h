#pragma once

#include <nuvra/resource.h>

// Draws or dispatches that are encoded once, by the CPU or the GPU, and executed from an encoder.
class NVXIndirectCommandBuffer : public NVXResource {
public:
    // What an argument buffer or table holds to name it.
    virtual uint64_t resourceIndex() const = 0;
    NVXResourceID gpuResourceID() const { return resourceIndex(); }
};

class NVXIndirectRenderCommand : public NVXObject {};

class NVXIndirectComputeCommand : public NVXObject {};
