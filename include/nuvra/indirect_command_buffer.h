#pragma once

#include <nuvra/resource.h>

// Draws or dispatches that are encoded once, by the CPU or the GPU, and executed from an encoder.
class NVXIndirectCommandBuffer : public NVXResource {};

class NVXIndirectRenderCommand : public NVXObject {};

class NVXIndirectComputeCommand : public NVXObject {};
