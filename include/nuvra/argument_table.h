#pragma once

#include <span>
#include <string>

#include <nuvra/labeled_object.h>
#include <nuvra/types.h>

class NVXArray;

struct NVX4ArgumentTableDescriptor {
    std::string label;
    uint64_t maxBufferBindCount = 0;        // up to 31
    uint64_t maxTextureBindCount = 0;       // up to 128
    uint64_t maxSamplerStateBindCount = 0;  // up to 16
    bool supportAttributeStrides = false;
    bool initializeBindings = false;  // empty texture slots hold the null texture
};

// The bindings of fourth-generation draws and dispatches. It keeps nothing alive or resident, and checks no index.
class NVX4ArgumentTable : public NVXLabeledObject {
public:
    virtual void setAddress(NVXGPUAddress, uint64_t index) = 0;
    virtual void setAddress(NVXGPUAddress, uint32_t attributeStride, uint64_t index) = 0;
    // Binds a function table or an acceleration structure.
    void setResource(NVXResourceID resource, uint64_t bufferIndex) { setAddress(resource, bufferIndex); }
    // 0 unbinds.
    virtual void setTexture(NVXResourceID, uint64_t index) = 0;
    virtual void setSamplerState(NVXResourceID, uint64_t index) = 0;

    virtual uint64_t bufferBindingCount() const = 0;
    virtual uint64_t textureBindingCount() const = 0;
    virtual uint64_t samplerBindingCount() const = 0;
    // From index 0 on.
    virtual void getBufferBindings(std::span<NVXGPUAddress>) const = 0;
    virtual void getTextureBindings(std::span<NVXResourceID>) const = 0;
    // The bindings as objects, where a family keeps them so; nil otherwise.
    virtual Ref<NVXArray> bufferBindings() const = 0;
    virtual Ref<NVXArray> textureBindings() const = 0;
    virtual Ref<NVXArray> samplerBindings() const = 0;
};
