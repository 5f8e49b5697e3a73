/*
 * Describes depth and stencil tests as plain data, with separate stencil rules for front and back
 * faces; the state object answers which values its tests read or write.
 */
#pragma once

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

enum class NVXStencilOperation : uint64_t {
    Keep,
    Zero,
    Replace,
    IncrementClamp,
    DecrementClamp,
    Invert,
    /* At the limits these go round where the clamps stop: 255 becomes 0 in 8-bit stencil. */
    IncrementWrap,
    DecrementWrap,
};

/* By default the test passes and each outcome keeps the stored value, so the full masks alone
   change nothing. */
struct NVXStencilDescriptor {
    NVXCompareFunction stencilCompareFunction = NVXCompareFunction::Always;
    NVXStencilOperation stencilFailureOperation = NVXStencilOperation::Keep;
    NVXStencilOperation depthFailureOperation = NVXStencilOperation::Keep;
    NVXStencilOperation depthStencilPassOperation = NVXStencilOperation::Keep;
    uint32_t readMask = 0xFFFFFFFF;
    uint32_t writeMask = 0xFFFFFFFF;
};

struct NVXDepthStencilDescriptor {
    std::string label;
    NVXCompareFunction depthCompareFunction = NVXCompareFunction::Always;
    bool depthWriteEnabled = false;
    NVXStencilDescriptor frontFaceStencil;
    NVXStencilDescriptor backFaceStencil;
};

class NVXDepthStencilState : public NVXLabeledObject {
public:
    virtual bool readsDepth() const = 0;
    virtual bool writesDepth() const = 0;
    virtual bool readsStencil() const = 0;
    virtual bool writesStencil() const = 0;
};
