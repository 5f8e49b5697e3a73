#pragma once

#include <nuvra/labeled_object.h>
#include <nuvra/texture.h>
#include <nuvra/types.h>

class NVXBuffer;

struct NVXTextureViewPoolDescriptor {
    uint64_t resourceViewCount = 0;
    // Takes the slots from `baseResourceID` on, which the application reserved from the device beforehand;
    // otherwise the device chooses them.
    bool forceBaseResourceID = false;
    NVXResourceID baseResourceID = 0;
};

// A run of descriptor slots, each of which can be pointed at a view of a texture. A shader reaches the view at index
// i by the resource identifier `baseResourceID() + i`. Indices, and copied ranges, must lie inside the pools; writes
// to one index must not race. A view that cannot be made leaves the slot showing the null texture.
class NVXTextureViewPool : public NVXLabeledObject {
public:
    virtual uint64_t resourceViewCount() const = 0;
    virtual NVXResourceID baseResourceID() const = 0;

    // Each answers the resource identifier of the slot it wrote. A null texture writes the null texture.
    virtual NVXResourceID setTextureView(NVXTexture*, uint64_t index) = 0;
    virtual NVXResourceID setTextureView(NVXTexture*, const NVXTextureViewDescriptor&, uint64_t index) = 0;
    virtual NVXResourceID setTextureViewFromBuffer(NVXBuffer*, const NVXTextureDescriptor&, uint64_t offset,
                                                   uint64_t bytesPerRow, uint64_t index) = 0;
    // Answers the identifier of the first slot written.
    virtual NVXResourceID copyResourceViewsFromPool(const NVXTextureViewPool& source, NVXRange sourceRange,
                                                    uint64_t destinationIndex) = 0;
};
